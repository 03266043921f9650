import type { ReactNode, RefObject } from "react";

// The frame every modal shares: a layer over the window, a backdrop button
// that closes, and the dialog panel the focus rules work on. `name` prefixes
// the layer's, backdrop's and panel's own classes.
export interface ModalLayerProps {
  name: string;
  backdropLabel: string;
  onBackdrop: () => void;
  panelRef: RefObject<HTMLDivElement>;
  labelledBy: string;
  describedBy?: string;
  children: ReactNode;
}

export function ModalLayer({
  name,
  backdropLabel,
  onBackdrop,
  panelRef,
  labelledBy,
  describedBy,
  children,
}: ModalLayerProps) {
  return (
    <div className={`${name}-layer`}>
      <button
        type="button"
        className={`modal-backdrop ${name}-backdrop`}
        aria-label={backdropLabel}
        tabIndex={-1}
        onClick={onBackdrop}
      />
      <div
        ref={panelRef}
        className={`glass-panel modal-panel ${name}-panel`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
      >
        {children}
      </div>
    </div>
  );
}
