// Several videos at once: the list with each video's state, the shared
// choices before the start, the overall progress, the summary at the end.
import {
  Ban,
  CircleCheck,
  CircleExclamationPoint,
  CircleStop,
  CircleX,
  Clock,
  FilePlay,
  FileText,
  Files,
  FolderOpen,
  LoaderCircle,
  Plus,
  Video,
  X,
} from "lucide-react";
import type { Ref } from "react";
import {
  batchSummary,
  countEnds,
  listSummary,
  overallProgress,
  rowStateText,
  runningSummary,
  type BatchRow,
  type BatchState,
} from "./batchState";
import { OutputSettings, type OptionKey } from "./OutputSettings";
import { announcedPercentage } from "./ProgressPanel";
import { baseName, resultRows, type OutputOptions } from "./runState";
import "./batchPanel.css";

export interface BatchPanelProps {
  batch: BatchState;
  options: OutputOptions;
  outputDir: string;
  canStart: boolean;
  hint: string | null;
  onOptionChange: (option: OptionKey, on: boolean) => void;
  onChooseFolder: () => void;
  onStart: () => void;
  onAddVideos: () => void;
  onRemoveVideo: (path: string) => void;
  onCancel: () => void;
  onOpenFolder: () => void;
  onReset: () => void;
  headingRef?: Ref<HTMLHeadingElement>;
}

function RowIcon({ row }: { row: BatchRow }) {
  switch (row.status) {
    case "checking":
    case "running":
      return <LoaderCircle size={20} className="spin" />;
    case "ready":
      return <FilePlay size={20} />;
    case "refused":
      return <CircleExclamationPoint size={20} />;
    case "waiting":
      return <Clock size={20} />;
    case "done":
      return <CircleCheck size={20} />;
    case "failed":
      return <CircleX size={20} />;
    case "cancelled":
      return <Ban size={20} />;
  }
}

function BatchRowItem({
  row,
  removable,
  removeLabel,
  onRemove,
}: {
  row: BatchRow;
  removable: boolean;
  removeLabel: string;
  onRemove: () => void;
}) {
  const files = row.status === "done" ? resultRows(row.result) : [];
  return (
    <li className={`batch-row batch-row--${row.status}`}>
      <span className="batch-row__icon" aria-hidden="true">
        <RowIcon row={row} />
      </span>
      <div className="batch-row__text">
        <p className="batch-row__name" title={row.path}>
          {row.name}
        </p>
        <p className="batch-row__state">{rowStateText(row)}</p>
        {row.status === "running" && (
          <div className="batch-row__bar" aria-hidden="true">
            <div className="batch-row__fill" style={{ width: `${row.progress}%` }} />
          </div>
        )}
        {files.length > 0 && (
          <ul className="batch-row__files" aria-label={`Fichiers de ${row.name}`}>
            {files.map((file) => (
              <li key={file.label} className="batch-file">
                <span className="batch-file__icon" aria-hidden="true">
                  {file.kind === "video" ? <Video size={16} /> : <FileText size={16} />}
                </span>
                <strong className="batch-file__label">{file.label}</strong>
                <span className="batch-file__name" title={file.path}>
                  {baseName(file.path)}
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>
      {removable && (
        <button type="button" className="icon-button" aria-label={removeLabel} onClick={onRemove}>
          <X size={18} aria-hidden="true" />
        </button>
      )}
    </li>
  );
}

export function BatchPanel({ batch, headingRef, ...p }: BatchPanelProps) {
  const { phase, rows } = batch;
  const editing = phase === "editing";
  const running = phase === "running";
  const ended = phase === "ended";
  const progress = overallProgress(rows);
  const counts = countEnds(rows);

  const heading = editing
    ? "Vidéos à traduire"
    : running
      ? "Traduction des vidéos en cours"
      : batchSummary(counts);
  const lead = editing
    ? listSummary(rows)
    : running
      ? runningSummary(rows)
      : counts.succeeded > 0
        ? "Les fichiers ont été générés dans le dossier choisi."
        : "Aucun fichier n'a été généré.";

  return (
    <div className={`glass-panel batch-panel batch-panel--${phase}`}>
      <div className="batch-panel__head">
        <span className="batch-panel__tile" aria-hidden="true">
          {running ? (
            <LoaderCircle size={28} className="spin" />
          ) : ended && counts.failed === 0 && counts.succeeded > 0 ? (
            <CircleCheck size={28} />
          ) : (
            <Files size={28} />
          )}
        </span>
        <div className="batch-panel__titles">
          <h2 className="batch-panel__title" ref={headingRef} tabIndex={-1}>
            {heading}
          </h2>
          <p className="batch-panel__lead">{lead}</p>
        </div>
      </div>

      {(running || ended) && (
        <div className="batch-panel__overall">
          <p className="batch-panel__percent">{progress}% effectué</p>
          <div
            className="progress-bar batch-panel__bar"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={progress}
            aria-label="Progression du lot"
          >
            <div className="progress-bar__fill" style={{ width: `${progress}%` }} />
          </div>
        </div>
      )}
      {running && (
        <p className="visually-hidden" aria-live="polite" data-testid="announced-batch">
          {runningSummary(rows)}, {announcedPercentage(progress)} % effectués
        </p>
      )}

      {batch.errorMsg !== "" && (
        <div className="run-error" role="alert">
          <CircleExclamationPoint size={22} className="run-error__icon" aria-hidden="true" />
          <div className="run-error__body">
            <h3 className="run-error__title">Erreur de traitement</h3>
            <p className="run-error__message">{batch.errorMsg}</p>
          </div>
        </div>
      )}

      <ul className="batch-rows" aria-label="Vidéos du lot">
        {rows.map((row) => (
          <BatchRowItem
            key={row.path}
            row={row}
            removable={editing || (running && row.status === "waiting")}
            removeLabel={editing ? `Retirer ${row.name} de la liste` : `Retirer ${row.name} du lot`}
            onRemove={() => p.onRemoveVideo(row.path)}
          />
        ))}
      </ul>

      {(editing || running) && (
        <div className="batch-panel__actions">
          <button type="button" className="btn-secondary" onClick={p.onAddVideos}>
            <Plus size={18} aria-hidden="true" />
            Ajouter des vidéos
          </button>
          {running && (
            <button
              type="button"
              className="btn-secondary"
              aria-label="Annuler le traitement"
              onClick={p.onCancel}
            >
              <CircleStop size={16} aria-hidden="true" />
              Annuler
            </button>
          )}
        </div>
      )}

      {editing && (
        <OutputSettings
          options={p.options}
          outputDir={p.outputDir}
          canStart={p.canStart}
          hint={p.hint}
          onOptionChange={p.onOptionChange}
          onChooseFolder={p.onChooseFolder}
          onStart={p.onStart}
        />
      )}

      {ended && (
        <div className="batch-panel__end">
          <button
            type="button"
            className="btn-primary results-panel__open"
            onClick={p.onOpenFolder}
          >
            <FolderOpen size={18} aria-hidden="true" />
            Ouvrir le dossier
          </button>
          <button type="button" className="ms-link" onClick={p.onReset}>
            Traduire d&apos;autres vidéos
          </button>
        </div>
      )}
    </div>
  );
}
