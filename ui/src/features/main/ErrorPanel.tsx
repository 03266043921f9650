import { CircleExclamationPoint } from "lucide-react";

export interface ErrorPanelProps {
  message: string;
  onRetry: () => void;
}

export function ErrorPanel({ message, onRetry }: ErrorPanelProps) {
  return (
    <div className="run-error" role="alert">
      <CircleExclamationPoint size={22} className="run-error__icon" aria-hidden="true" />
      <div className="run-error__body">
        <h2 className="run-error__title">Erreur de traitement</h2>
        <p className="run-error__message">{message}</p>
        <button type="button" className="run-error__retry" onClick={onRetry}>
          Réessayer
        </button>
      </div>
    </div>
  );
}
