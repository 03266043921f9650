import { CircleStop, LoaderCircle } from "lucide-react";
import type { Ref } from "react";

export interface ProgressPanelProps {
  progress: number;
  message: string;
  onCancel: () => void;
  headingRef?: Ref<HTMLHeadingElement>;
}

// What the live heading says of the percentage: its tens only, so that a
// screen reader hears a step every 10 points rather than every event.
export function announcedPercentage(progress: number): number {
  return Math.floor(progress / 10) * 10;
}

export function ProgressPanel({ progress, message, onCancel, headingRef }: ProgressPanelProps) {
  return (
    <div className="glass-panel progress-panel">
      <div className="progress-panel__spinner" aria-hidden="true">
        <span className="progress-panel__glow" />
        <LoaderCircle size={64} className="spin" />
      </div>
      <h2 className="progress-panel__message" ref={headingRef} tabIndex={-1} aria-live="polite">
        {message}
      </h2>
      <p className="visually-hidden" aria-live="polite" data-testid="announced-progress">
        {announcedPercentage(progress)} % effectués
      </p>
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
