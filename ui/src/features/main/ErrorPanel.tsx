import { CircleExclamationPoint } from "lucide-react";
import type { Ref } from "react";

export interface ErrorPanelProps {
  message: string;
  onRetry: () => void;
  headingRef?: Ref<HTMLHeadingElement>;
}

export function ErrorPanel({ message, onRetry, headingRef }: ErrorPanelProps) {
  return (
    <div className="run-error" role="alert">
      <CircleExclamationPoint size={22} className="run-error__icon" aria-hidden="true" />
      <div className="run-error__body">
        <h2 className="run-error__title" ref={headingRef} tabIndex={-1}>
          Erreur de traitement
        </h2>
        <p className="run-error__message">{message}</p>
        <button type="button" className="run-error__retry" onClick={onRetry}>
          Réessayer
        </button>
      </div>
    </div>
  );
}
