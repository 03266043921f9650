import { CircleCheck, FileText, FolderOpen, Video } from "lucide-react";
import { baseName, type ResultRow } from "./runState";

export interface ResultsPanelProps {
  rows: ResultRow[];
  onOpenFolder: () => void;
  onAnother: () => void;
}

export function ResultsPanel({ rows, onOpenFolder, onAnother }: ResultsPanelProps) {
  return (
    <div className="glass-panel results-panel">
      <span className="results-panel__check" aria-hidden="true">
        <CircleCheck size={40} />
      </span>
      <h2 className="results-panel__title">Traduction terminée !</h2>
      <p className="results-panel__lead">Les fichiers ont été générés dans le dossier choisi.</p>
      <ul className="result-rows">
        {rows.map((row) => (
          <li key={row.label} className="result-row">
            <span className="result-row__icon" aria-hidden="true">
              {row.kind === "video" ? <Video size={20} /> : <FileText size={20} />}
            </span>
            <span className="result-row__text">
              <strong className="result-row__label">{row.label}</strong>
              <span className="result-row__name" title={row.path}>
                {baseName(row.path)}
              </span>
            </span>
          </li>
        ))}
      </ul>
      <button type="button" className="btn-primary results-panel__open" onClick={onOpenFolder}>
        <FolderOpen size={18} aria-hidden="true" />
        Ouvrir le dossier
      </button>
      <button type="button" className="ms-link" onClick={onAnother}>
        Traduire une autre vidéo
      </button>
    </div>
  );
}
