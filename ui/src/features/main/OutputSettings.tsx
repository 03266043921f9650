// The choices shared by a single video and a batch: the outputs, the
// destination, the start button and what still stands in its way.
import { CircleExclamationPoint, FolderOpen } from "lucide-react";
import type { ReactNode, Ref } from "react";
import type { OutputOptions } from "./runState";

export type OptionKey = keyof OutputOptions;

const OPTION_ROWS: ReadonlyArray<{
  id: string;
  label: string;
  description: string;
  option: OptionKey;
}> = [
  {
    id: "srt",
    label: "Fichier SRT",
    description: "Sous-titres modifiables",
    option: "generateSrt",
  },
  { id: "vtt", label: "Fichier VTT", description: "Format web standard", option: "generateVtt" },
  {
    id: "burn",
    label: "Incrustation vidéo",
    description: "Sous-titres gravés (burn-in)",
    option: "generateBurned",
  },
  {
    id: "track",
    label: "Vidéo avec piste de sous-titres",
    description: "Sous-titres activables, sans réencodage",
    option: "generateTrack",
  },
  {
    id: "review",
    label: "Relire avant l'incrustation",
    description: "Corriger le français avant la vidéo",
    option: "reviewBeforeBurn",
  },
];

export interface OutputSettingsProps {
  options: OutputOptions;
  // Which outputs are offered (all of them when left out).
  offered?: ReadonlyArray<OptionKey>;
  // Under the outputs, such as the burned subtitles' look.
  afterOptions?: ReactNode;
  startLabel?: string;
  outputDir: string;
  canStart: boolean;
  hint: string | null;
  onOptionChange: (option: OptionKey, on: boolean) => void;
  onChooseFolder: () => void;
  onStart: () => void;
  startRef?: Ref<HTMLButtonElement>;
}

export function OutputSettings({ startRef, ...p }: OutputSettingsProps) {
  return (
    <>
      <h3 className="ms-heading">Options de génération</h3>
      <div className="option-rows">
        {OPTION_ROWS.filter((row) => !p.offered || p.offered.includes(row.option)).map((row) => {
          const on = p.options[row.option] === true;
          return (
            <label
              key={row.id}
              htmlFor={`option-${row.id}`}
              className={`option-row${on ? " option-row--on" : ""}`}
            >
              <input
                id={`option-${row.id}`}
                type="checkbox"
                className="visually-hidden"
                checked={on}
                onChange={(e) => p.onOptionChange(row.option, e.target.checked)}
              />
              <span className="option-row__text">
                <span className="option-row__label">{row.label}</span>
                <span className="option-row__description">{row.description}</span>
              </span>
              <span className="ms-switch" aria-hidden="true">
                <span className="ms-switch__knob" />
              </span>
            </label>
          );
        })}
      </div>
      {p.afterOptions}

      <h3 className="ms-heading">Destination</h3>
      <div className="destination">
        <button
          type="button"
          className="btn-secondary destination__button"
          onClick={p.onChooseFolder}
        >
          <FolderOpen size={18} aria-hidden="true" />
          {p.outputDir ? "Changer le dossier" : "Choisir un dossier"}
        </button>
        <div className="destination__path" title={p.outputDir || undefined}>
          {p.outputDir ? (
            p.outputDir
          ) : (
            <span className="destination__empty">Aucun dossier de destination</span>
          )}
        </div>
      </div>

      <button
        type="button"
        className="btn-primary start-button"
        disabled={!p.canStart}
        onClick={p.onStart}
        ref={startRef}
      >
        {p.startLabel ?? "Lancer la traduction"}
      </button>
      {p.hint && (
        <p className="start-hint">
          <CircleExclamationPoint size={16} aria-hidden="true" />
          {p.hint}
        </p>
      )}
    </>
  );
}
