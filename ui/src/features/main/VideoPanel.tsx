import { FilePlay, FileText, Palette, X } from "lucide-react";
import { lazy, Suspense, useState, type Ref } from "react";
import type { BurnInStyle } from "../../lib/bridge";
import { OutputSettings, type OptionKey } from "./OutputSettings";
import type { ChosenSubtitles, OutputOptions } from "./runState";

const BurnLookPanel = lazy(() => import("./BurnLookPanel"));

// Subtitles the user brought are burned or added as a track, nothing else.
const BURN_OUTPUTS: ReadonlyArray<OptionKey> = ["generateBurned", "generateTrack"];
export const BURN_THESE_SUBTITLES = "Incruster ces sous-titres";

export interface VideoPanelProps {
  file: string;
  fileName: string;
  options: OutputOptions;
  outputDir: string;
  canStart: boolean;
  hint: string | null;
  subtitles: ChosenSubtitles | null;
  burnInStyle: BurnInStyle;
  onBurnInStyleChange: (style: BurnInStyle) => void;
  onChooseSubtitles: () => void;
  onRemoveSubtitles: () => void;
  onRemove: () => void;
  onOptionChange: (option: OptionKey, on: boolean) => void;
  onChooseFolder: () => void;
  onStart: () => void;
  startRef?: Ref<HTMLButtonElement>;
}

export function VideoPanel({ startRef, ...p }: VideoPanelProps) {
  const [lookOpen, setLookOpen] = useState(false);
  const count = p.subtitles?.cues.length ?? 0;
  const look = p.options.generateBurned && (
    <>
      <button
        type="button"
        className="btn-secondary look-toggle"
        aria-expanded={lookOpen}
        onClick={() => setLookOpen((open) => !open)}
      >
        <Palette size={18} aria-hidden="true" />
        Apparence des sous-titres
      </button>
      {lookOpen && (
        <Suspense fallback={<p className="burn-look__status">Chargement…</p>}>
          <BurnLookPanel
            key={`${p.file}\n${p.subtitles?.path ?? ""}`}
            videoPath={p.file}
            subtitles={p.subtitles}
            style={p.burnInStyle}
            onStyleChange={p.onBurnInStyleChange}
          />
        </Suspense>
      )}
    </>
  );
  return (
    <div className="glass-panel video-panel">
      <div className="video-panel__file">
        <span className="video-panel__file-icon" aria-hidden="true">
          <FilePlay size={24} />
        </span>
        <div className="video-panel__file-text">
          <p className="video-panel__file-name" title={p.fileName}>
            {p.fileName}
          </p>
          <p className="video-panel__file-state">
            {p.subtitles ? "Prêt à incruster" : "Prêt à traduire"}
          </p>
        </div>
        <button
          type="button"
          className="icon-button"
          aria-label="Retirer la vidéo sélectionnée"
          onClick={p.onRemove}
        >
          <X size={18} aria-hidden="true" />
        </button>
      </div>

      {p.subtitles ? (
        <div className="subtitles-row">
          <FileText size={18} aria-hidden="true" />
          <span className="subtitles-row__text" title={p.subtitles.path}>
            {`${p.subtitles.name} — ${count} sous-titre${count > 1 ? "s" : ""}`}
          </span>
          <button
            type="button"
            className="icon-button"
            aria-label="Retirer les sous-titres"
            onClick={p.onRemoveSubtitles}
          >
            <X size={18} aria-hidden="true" />
          </button>
        </div>
      ) : (
        <button type="button" className="ms-link subtitles-row" onClick={p.onChooseSubtitles}>
          J’ai déjà des sous-titres (.srt)
        </button>
      )}

      <OutputSettings
        options={p.options}
        offered={p.subtitles ? BURN_OUTPUTS : undefined}
        afterOptions={look}
        startLabel={p.subtitles ? BURN_THESE_SUBTITLES : undefined}
        outputDir={p.outputDir}
        canStart={p.canStart}
        hint={p.hint}
        onOptionChange={p.onOptionChange}
        onChooseFolder={p.onChooseFolder}
        onStart={p.onStart}
        startRef={startRef}
      />
    </div>
  );
}
