// Focus rules shared by the window's modal dialogs.
//
//   useModalFocus(panelRef: RefObject<HTMLElement | null>, isOpen: boolean, onEscape: () => void): void
//
// While open: the focus starts on the first focusable element of the panel,
// Tab and Shift+Tab wrap inside the panel, Escape calls onEscape. When closed,
// the focus goes back where it was. Open dialogs form a stack and only the one
// on top hears the keyboard, so Escape on a question over the settings dialog
// answers the question alone.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

export const FOCUSABLE_SELECTOR = [
  "button:not([disabled])",
  "[href]",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

export function focusableIn(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR));
}

interface OpenModal {
  panel: () => HTMLElement | null;
  escape: () => void;
}

const openModals: OpenModal[] = [];

function onKeyDown(event: KeyboardEvent): void {
  const top = openModals[openModals.length - 1];
  if (!top) return;
  if (event.key === "Escape") {
    event.preventDefault();
    top.escape();
    return;
  }
  if (event.key !== "Tab") return;
  const panel = top.panel();
  if (!panel) return;
  const focusable = focusableIn(panel);
  if (focusable.length === 0) {
    event.preventDefault();
    return;
  }
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  const active = document.activeElement;
  const inside = active instanceof Node && panel.contains(active);
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

function focusFirstIn(modal: OpenModal | undefined): void {
  const panel = modal?.panel();
  if (panel) focusableIn(panel)[0]?.focus();
}

export function useModalFocus(
  panelRef: RefObject<HTMLElement | null>,
  isOpen: boolean,
  onEscape: () => void,
): void {
  const escapeRef = useRef(onEscape);
  useLayoutEffect(() => {
    escapeRef.current = onEscape;
  });

  useEffect(() => {
    if (!isOpen) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const modal: OpenModal = { panel: () => panelRef.current, escape: () => escapeRef.current() };
    openModals.push(modal);
    if (openModals.length === 1) document.addEventListener("keydown", onKeyDown);
    focusFirstIn(modal);

    return () => {
      const index = openModals.indexOf(modal);
      if (index >= 0) openModals.splice(index, 1);
      if (openModals.length === 0) document.removeEventListener("keydown", onKeyDown);
      previous?.focus();
      // The element may have gone or turned disabled meanwhile: keep the
      // focus inside the dialog that is still open, if any.
      const below = openModals[openModals.length - 1];
      const panel = below?.panel();
      if (
        panel &&
        !(document.activeElement instanceof Node && panel.contains(document.activeElement))
      ) {
        focusFirstIn(below);
      }
    };
  }, [isOpen, panelRef]);
}
