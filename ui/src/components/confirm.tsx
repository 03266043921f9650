// Questions to the user, asked one at a time in the order they were asked.
//
//   useConfirm(): { askConfirmation(req: ConfirmRequest): Promise<boolean> }
//   ConfirmRequest = { title: string; message: string; confirmLabel?: string;
//                      cancelLabel?: string; variant?: "default" | "danger" }
//
// The promise completes with true when confirmed, false when cancelled (cancel
// button, close button, backdrop, Escape) and false for every question still
// pending when the window's shell goes away. <ConfirmDialog /> draws the
// question on screen; a question asked while it is not drawn waits, open.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { TriangleExclamationPoint, X } from "lucide-react";
import { useModalFocus } from "./modalFocus";
import { ModalLayer } from "./ModalLayer";

export type ConfirmVariant = "default" | "danger";

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  variant?: ConfirmVariant;
}

export interface ConfirmDialogState {
  isOpen: boolean;
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  variant: ConfirmVariant;
}

interface Pending {
  request: ConfirmRequest;
  answer: (confirmed: boolean) => void;
}

interface ConfirmApi {
  askConfirmation: (request: ConfirmRequest) => Promise<boolean>;
}

interface ConfirmContextValue extends ConfirmApi {
  confirmDialog: ConfirmDialogState;
  closeConfirmation: (confirmed: boolean) => void;
}

const ConfirmContext = createContext<ConfirmContextValue | null>(null);

const CLOSED: ConfirmDialogState = {
  isOpen: false,
  title: "",
  message: "",
  confirmLabel: "Confirmer",
  cancelLabel: "Annuler",
  variant: "default",
};

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const [confirmDialog, setConfirmDialog] = useState<ConfirmDialogState>(CLOSED);
  const queue = useRef<Pending[]>([]);
  const current = useRef<Pending["answer"] | null>(null);
  const showing = useRef(false);
  const nextTimer = useRef<number | undefined>(undefined);
  const tornDown = useRef(false);

  const showNext = useCallback(() => {
    if (showing.current) return;
    const next = queue.current.shift();
    if (!next) return;
    current.current = next.answer;
    showing.current = true;
    const r = next.request;
    setConfirmDialog({
      isOpen: true,
      title: r.title,
      message: r.message,
      confirmLabel: r.confirmLabel ?? "Confirmer",
      cancelLabel: r.cancelLabel ?? "Annuler",
      variant: r.variant ?? "default",
    });
  }, []);

  const askConfirmation = useCallback(
    (request: ConfirmRequest) =>
      new Promise<boolean>((resolve) => {
        if (tornDown.current) {
          resolve(false);
          return;
        }
        queue.current.push({ request, answer: resolve });
        showNext();
      }),
    [showNext],
  );

  const closeConfirmation = useCallback(
    (confirmed: boolean) => {
      if (!showing.current) return;
      const answer = current.current;
      current.current = null;
      showing.current = false;
      // The texts stay until the next question, so nothing jumps while it closes.
      setConfirmDialog((d) => ({ ...d, isOpen: false }));
      answer?.(confirmed);
      window.clearTimeout(nextTimer.current);
      nextTimer.current = window.setTimeout(showNext, 0);
    },
    [showNext],
  );

  useEffect(() => {
    tornDown.current = false;
    const waiting = queue.current;
    return () => {
      tornDown.current = true;
      window.clearTimeout(nextTimer.current);
      current.current?.(false);
      current.current = null;
      showing.current = false;
      for (const pending of waiting.splice(0)) pending.answer(false);
    };
  }, []);

  const value = useMemo(
    () => ({ confirmDialog, askConfirmation, closeConfirmation }),
    [confirmDialog, askConfirmation, closeConfirmation],
  );
  return <ConfirmContext.Provider value={value}>{children}</ConfirmContext.Provider>;
}

function useConfirmContext(): ConfirmContextValue {
  const value = useContext(ConfirmContext);
  if (!value) throw new Error("useConfirm needs a ConfirmProvider");
  return value;
}

export function useConfirm(): ConfirmApi {
  const { askConfirmation } = useConfirmContext();
  return useMemo(() => ({ askConfirmation }), [askConfirmation]);
}

export function ConfirmDialog() {
  const { confirmDialog: d, closeConfirmation } = useConfirmContext();
  const panelRef = useRef<HTMLDivElement>(null);
  const cancel = useCallback(() => closeConfirmation(false), [closeConfirmation]);
  useModalFocus(panelRef, d.isOpen, cancel);

  if (!d.isOpen) return null;
  const danger = d.variant === "danger";
  return (
    <ModalLayer
      name="confirm"
      backdropLabel="Fermer la confirmation"
      onBackdrop={cancel}
      panelRef={panelRef}
      labelledBy="confirm-dialog-title"
      describedBy="confirm-dialog-message"
    >
      <div className="modal-header">
        <span className={`confirm-icon ${danger ? "confirm-icon-danger" : ""}`}>
          <TriangleExclamationPoint aria-hidden="true" />
        </span>
        <h2 id="confirm-dialog-title" className="modal-title">
          {d.title}
        </h2>
        <button
          type="button"
          className="icon-button"
          aria-label="Fermer la confirmation"
          onClick={cancel}
        >
          <X aria-hidden="true" />
        </button>
      </div>
      <p id="confirm-dialog-message" className="confirm-message">
        {d.message}
      </p>
      <div className="confirm-actions">
        <button type="button" className="btn-secondary" onClick={cancel}>
          {d.cancelLabel}
        </button>
        <button
          type="button"
          className={danger ? "btn-danger" : "btn-primary"}
          onClick={() => closeConfirmation(true)}
        >
          {d.confirmLabel}
        </button>
      </div>
    </ModalLayer>
  );
}
