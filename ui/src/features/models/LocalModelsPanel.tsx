// The models "Sur cet ordinateur" runs: for each kind the catalogue's models
// and the user's own files, with their size, the memory they need and their
// state; download (with progress, speed and time left), cancel, remove, add a
// file of one's own, and the model in use, chosen with a radio button.
// Loaded on demand: the dialog draws it only when this service is chosen.
import { Download, FolderOpen, Trash, X } from "lucide-react";
import { useEffect, useId } from "react";
import { useConfirm } from "../../components/confirm";
import { openFileDialog, type LocalModel, type ModelKind } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { footprintText, sizeText, speedText, stateText, timeLeftText } from "./modelsText";
import { useLocalModels, type LocalModelsApi } from "./useLocalModels";
import "./localModelsPanel.css";

export const KIND_TITLES: Record<ModelKind, string> = {
  speech: "Reconnaissance vocale",
  translation: "Traduction",
};
export const USE_FILE = "Utiliser un fichier…";
const PICK_TITLES: Record<ModelKind, string> = {
  speech: "Choisir un modèle de reconnaissance vocale (whisper.cpp, ggml)",
  translation: "Choisir un modèle de traduction (GGUF)",
};

export interface LocalModelsPanelProps {
  // Told each time the list is read anew (a model chosen, downloaded, removed).
  onListChange?: () => void;
}

export default function LocalModelsPanel({ onListChange }: LocalModelsPanelProps = {}) {
  const api = useLocalModels();
  useEffect(() => {
    if (api.list) onListChange?.();
  }, [api.list, onListChange]);
  return (
    <div className="local-models">
      {api.failures.list && (
        <p className="settings-refusal" role="alert">
          {api.failures.list}
        </p>
      )}
      {(["speech", "translation"] as const).map((kind) => (
        <KindList key={kind} kind={kind} api={api} />
      ))}
    </div>
  );
}

function KindList({ kind, api }: { kind: ModelKind; api: LocalModelsApi }) {
  const group = useId();
  const models = api.list?.models.filter((m) => m.kind === kind) ?? [];

  const pick = async () => {
    try {
      const path = await openFileDialog({ title: PICK_TITLES[kind] });
      if (path) await api.addFile(kind, path);
    } catch (e) {
      logger.error("Choix d'un fichier de modèle:", e);
    }
  };

  return (
    <fieldset className="local-models-kind">
      <legend className="settings-field-label">{KIND_TITLES[kind]}</legend>
      {api.list === null ? (
        <p className="settings-note">Chargement…</p>
      ) : (
        <ul className="local-models-list" aria-label={KIND_TITLES[kind]}>
          {models.map((model) => (
            <ModelRow key={model.id} model={model} group={group} api={api} />
          ))}
        </ul>
      )}
      {api.failures[kind] && (
        <p className="settings-refusal" role="alert">
          {api.failures[kind]}
        </p>
      )}
      <div className="local-models-add">
        <button type="button" className="btn-secondary" onClick={() => void pick()}>
          <FolderOpen aria-hidden="true" />
          {USE_FILE}
        </button>
      </div>
    </fieldset>
  );
}

function ModelRow({
  model,
  group,
  api,
}: {
  model: LocalModel;
  group: string;
  api: LocalModelsApi;
}) {
  const { askConfirmation } = useConfirm();
  const lineId = useId();
  const progress = api.progress[model.id];
  const downloading = model.state === "downloading";
  const installed = model.state === "installed";

  const remove = async () => {
    const own = model.source === "file";
    const confirmed = await askConfirmation({
      title: own ? "Retirer ce fichier de la liste ?" : "Supprimer le modèle ?",
      message: own
        ? `${model.name} ne sera plus proposé ; le fichier reste où il est.`
        : `${model.name} (${sizeText(model.size)}) sera supprimé de cet ordinateur.`,
      confirmLabel: own ? "Retirer" : "Supprimer",
      variant: "danger",
    });
    if (confirmed) await api.remove(model.id);
  };

  // One button in one place whatever the state, so that the keyboard focus
  // stays on it when "Télécharger" becomes "Annuler" and back.
  const action = downloading
    ? { label: "Annuler", icon: <X aria-hidden="true" />, run: () => api.cancel(model.id) }
    : installed || model.state === "missing"
      ? { label: "Supprimer", icon: <Trash aria-hidden="true" />, run: remove }
      : {
          label: "Télécharger",
          icon: <Download aria-hidden="true" />,
          run: () => api.download(model.id),
        };

  return (
    <li className="local-model" data-state={model.state}>
      <div className="local-model-head">
        {installed ? (
          <label className="local-model-name">
            <input
              type="radio"
              name={group}
              checked={model.inUse}
              aria-describedby={lineId}
              onChange={() => void api.choose(model.kind, model.id)}
            />
            <span>{model.name}</span>
          </label>
        ) : (
          <span className="local-model-name">{model.name}</span>
        )}
        <button
          type="button"
          className={
            action.label === "Supprimer" ? "btn-secondary local-model-danger" : "btn-secondary"
          }
          aria-label={`${action.label} ${model.name}`}
          onClick={() => void action.run()}
        >
          {action.icon}
          {action.label}
        </button>
      </div>
      <p className="local-model-line">{model.description}</p>
      <p className="local-model-line" id={lineId}>
        {footprintText(model)} · <span className="local-model-state">{stateText(model)}</span>
      </p>
      {downloading && <DownloadProgress model={model} progress={progress} />}
      {api.failures[model.id] && (
        <p className="settings-refusal" role="alert">
          {api.failures[model.id]}
        </p>
      )}
    </li>
  );
}

function DownloadProgress({
  model,
  progress,
}: {
  model: LocalModel;
  progress: LocalModelsApi["progress"][string] | undefined;
}) {
  const received = progress?.received ?? model.partialBytes;
  const total = progress?.total ?? model.size;
  const percent = total > 0 ? Math.floor((received * 100) / total) : 0;
  const parts = [`${percent} %`, `${sizeText(received)} sur ${sizeText(total)}`];
  if (progress && progress.bytesPerSecond > 0) parts.push(speedText(progress.bytesPerSecond));
  if (progress && progress.secondsLeft !== null)
    parts.push(`reste ${timeLeftText(progress.secondsLeft)}`);
  return (
    <div className="local-model-progress">
      <div
        className="local-model-bar"
        role="progressbar"
        aria-label={`Téléchargement de ${model.name}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="local-model-bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <p className="local-model-line" aria-live="polite">
        {parts.join(" · ")}
      </p>
    </div>
  );
}
