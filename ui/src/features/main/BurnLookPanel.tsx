// The burned subtitles' look: size, position, background, and a preview of
// one frame drawn exactly as the burn-in will draw it. Loaded on demand.
import { Eye } from "lucide-react";
import { useId, useState } from "react";
import type {
  BurnInStyle,
  SubtitleBackground,
  SubtitlePosition,
  SubtitleSize,
} from "../../lib/bridge";
import type { ChosenSubtitles } from "./runState";
import { useBurnPreview } from "./useBurnPreview";
import "./burnLookPanel.css";

const SIZES: ReadonlyArray<{ value: SubtitleSize; label: string }> = [
  { value: "small", label: "Petite" },
  { value: "medium", label: "Moyenne" },
  { value: "large", label: "Grande" },
];
const POSITIONS: ReadonlyArray<{ value: SubtitlePosition; label: string }> = [
  { value: "bottom", label: "En bas" },
  { value: "top", label: "En haut" },
];
const BACKGROUNDS: ReadonlyArray<{ value: SubtitleBackground; label: string }> = [
  { value: "outline", label: "Bandeau translucide" },
  { value: "box", label: "Boîte opaque" },
];

// "1:05" or "1:02:03" for a time in seconds.
export function clockTime(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// A preview that arrives below the window's edge (a small screen, a long
// panel) is brought into view once its size is known; without a glide for
// those who asked for less motion.
function showWhole(image: HTMLImageElement) {
  const still = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  image.scrollIntoView?.({ block: "nearest", behavior: still ? "auto" : "smooth" });
}

function Choice<T extends string>(props: {
  legend: string;
  name: string;
  options: ReadonlyArray<{ value: T; label: string }>;
  value: T;
  onChange: (value: T) => void;
}) {
  return (
    <fieldset className="burn-look__choice">
      <legend className="burn-look__legend">{props.legend}</legend>
      <div className="burn-look__options">
        {props.options.map((o) => (
          <label
            key={o.value}
            className={`burn-look__option${o.value === props.value ? " burn-look__option--on" : ""}`}
          >
            <input
              type="radio"
              name={props.name}
              value={o.value}
              checked={o.value === props.value}
              onChange={() => props.onChange(o.value)}
            />
            {o.label}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

export interface BurnLookPanelProps {
  videoPath: string;
  subtitles: ChosenSubtitles | null;
  style: BurnInStyle;
  onStyleChange: (style: BurnInStyle) => void;
}

// Mounted afresh for each video and subtitles (its key): a preview of
// another video would mislead.
export default function BurnLookPanel({
  videoPath,
  subtitles,
  style,
  onStyleChange,
}: BurnLookPanelProps) {
  const id = useId();
  const preview = useBurnPreview();
  const [cue, setCue] = useState(0);
  const cues = subtitles?.cues ?? [];

  const showPreview = () => {
    const chosen = cues[cue];
    void preview.show({
      videoPath,
      style,
      ...(subtitles && { subtitlesPath: subtitles.path }),
      ...(chosen && { atSeconds: (chosen.start + chosen.end) / 2 }),
    });
  };

  return (
    <div className="burn-look">
      <Choice
        legend="Taille"
        name={`${id}-size`}
        options={SIZES}
        value={style.size}
        onChange={(size) => onStyleChange({ ...style, size })}
      />
      <Choice
        legend="Position"
        name={`${id}-position`}
        options={POSITIONS}
        value={style.position}
        onChange={(position) => onStyleChange({ ...style, position })}
      />
      <Choice
        legend="Fond"
        name={`${id}-background`}
        options={BACKGROUNDS}
        value={style.background}
        onChange={(background) => onStyleChange({ ...style, background })}
      />
      {cues.length > 0 && (
        <div className="burn-look__cue">
          <label htmlFor={`${id}-cue`} className="burn-look__legend">
            Sous-titre de l’aperçu
          </label>
          <select
            id={`${id}-cue`}
            className="burn-look__select"
            value={cue}
            onChange={(e) => setCue(Number(e.target.value))}
          >
            {cues.map((c, i) => (
              <option key={i} value={i}>
                {`${clockTime(c.start)} — ${c.text.replace(/\n/g, " ").slice(0, 60)}`}
              </option>
            ))}
          </select>
        </div>
      )}
      <button
        type="button"
        className="btn-secondary burn-look__preview-button"
        onClick={showPreview}
        disabled={preview.busy}
      >
        <Eye size={18} aria-hidden="true" />
        Aperçu
      </button>
      <p className="burn-look__status" role="status">
        {preview.busy ? "Préparation de l’aperçu…" : ""}
      </p>
      {preview.error && (
        <p className="burn-look__error" role="alert">
          {preview.error}
        </p>
      )}
      {preview.image && (
        <img
          className="burn-look__image"
          src={preview.image}
          alt={`Aperçu de l’incrustation à ${clockTime(preview.atSeconds ?? 0)}`}
          onLoad={(e) => showWhole(e.currentTarget)}
        />
      )}
    </div>
  );
}
