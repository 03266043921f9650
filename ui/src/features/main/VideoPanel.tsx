import { FilePlay, X } from "lucide-react";
import type { Ref } from "react";
import { OutputSettings, type OptionKey } from "./OutputSettings";
import type { OutputOptions } from "./runState";

export interface VideoPanelProps {
  fileName: string;
  options: OutputOptions;
  outputDir: string;
  canStart: boolean;
  hint: string | null;
  onRemove: () => void;
  onOptionChange: (option: OptionKey, on: boolean) => void;
  onChooseFolder: () => void;
  onStart: () => void;
  startRef?: Ref<HTMLButtonElement>;
}

export function VideoPanel({ startRef, ...p }: VideoPanelProps) {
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
          <p className="video-panel__file-state">Prêt à traduire</p>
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

      <OutputSettings
        options={p.options}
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
