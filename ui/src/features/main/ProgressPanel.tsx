import { CircleStop, LoaderCircle } from "lucide-react";

export interface ProgressPanelProps {
  progress: number;
  message: string;
  onCancel: () => void;
}

export function ProgressPanel({ progress, message, onCancel }: ProgressPanelProps) {
  return (
    <div className="glass-panel progress-panel">
      <div className="progress-panel__spinner" aria-hidden="true">
        <span className="progress-panel__glow" />
        <LoaderCircle size={64} className="spin" />
      </div>
      <h2 className="progress-panel__message">{message}</h2>
      <p className="progress-panel__percent">{progress}% effectué</p>
      <div
        className="progress-bar"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={progress}
        aria-label="Progression"
      >
        <div className="progress-bar__fill" style={{ width: `${progress}%` }} />
      </div>
      <p className="progress-panel__note">
        Le traitement peut prendre quelques minutes selon la taille de la vidéo...
      </p>
      <button
        type="button"
        className="btn-secondary progress-panel__cancel"
        aria-label="Annuler le traitement"
        onClick={onCancel}
      >
        <CircleStop size={16} aria-hidden="true" />
        Annuler
      </button>
    </div>
  );
}
