// The state of one video run on the main screen and the rules around it.
// Pure: no bridge, no React, so every transition is tested on its own.

import type { ProcessVideoResult, SubtitleCue } from "../../lib/bridge";

export type { ProcessVideoResult };

export type RunStatus = "idle" | "processing" | "done" | "error";

// A SubRip file the user brought with the video: burned as it is, with no
// translation.
export interface ChosenSubtitles {
  path: string;
  name: string;
  cues: SubtitleCue[];
}

export interface RunState {
  file: string | null;
  fileName: string;
  status: RunStatus;
  progress: number;
  progressMessage: string;
  errorMsg: string;
  result: ProcessVideoResult | null;
  isDragActive: boolean;
  subtitles: ChosenSubtitles | null;
}

export const initialRunState: RunState = {
  file: null,
  fileName: "",
  status: "idle",
  progress: 0,
  progressMessage: "",
  errorMsg: "",
  result: null,
  isDragActive: false,
  subtitles: null,
};

export type RunAction =
  | { type: "accepted"; path: string }
  | { type: "refused"; reason: string }
  | { type: "started" }
  | { type: "progress"; progress: number; message: string }
  | { type: "finished"; result: ProcessVideoResult }
  | { type: "failed"; message: string }
  | { type: "cancelled" }
  | { type: "reset" }
  | { type: "drag"; active: boolean }
  | { type: "subtitles"; path: string; cues: SubtitleCue[] }
  | { type: "subtitlesRemoved" };

export const STARTING_MESSAGE = "Démarrage...";
export const FINISHED_MESSAGE = "Terminé !";
export const REFUSED_VIDEO_FALLBACK = "La validation du fichier vidéo a échoué.";
export const DIALOG_FAILED_FALLBACK = "Impossible de sélectionner cette vidéo.";
export const RUN_FAILED_FALLBACK = "Le traitement a échoué";
export const ONE_VIDEO_ONLY = "Déposez une seule vidéo à la fois.";
export const SUBTITLES_FILTER = { name: "Sous-titres SubRip", extensions: ["srt"] };
export const VIDEO_FILTER = { name: "Video", extensions: ["mp4", "mov", "mkv", "avi"] };

export function runReducer(state: RunState, action: RunAction): RunState {
  switch (action.type) {
    case "accepted":
      return {
        ...state,
        file: action.path,
        fileName: baseName(action.path),
        status: "idle",
        errorMsg: "",
        result: null,
        subtitles: null,
      };
    case "refused":
      return {
        ...state,
        file: null,
        fileName: "",
        status: "idle",
        errorMsg: action.reason,
        result: null,
        subtitles: null,
      };
    case "started":
      return {
        ...state,
        status: "processing",
        progress: 5,
        progressMessage: STARTING_MESSAGE,
        errorMsg: "",
      };
    case "progress":
      if (state.progress === action.progress && state.progressMessage === action.message)
        return state;
      return { ...state, progress: action.progress, progressMessage: action.message };
    case "finished":
      return {
        ...state,
        result: action.result,
        status: "done",
        progress: 100,
        progressMessage: FINISHED_MESSAGE,
      };
    case "failed":
      return { ...state, status: "error", errorMsg: action.message };
    case "cancelled":
      // Back to the chosen video, ready to start again.
      return {
        ...state,
        status: "idle",
        progress: 0,
        progressMessage: "",
        errorMsg: "",
        result: null,
      };
    case "reset":
      return { ...initialRunState, isDragActive: state.isDragActive };
    case "drag":
      return state.isDragActive === action.active
        ? state
        : { ...state, isDragActive: action.active };
    case "subtitles":
      if (state.file === null) return state;
      return {
        ...state,
        errorMsg: "",
        subtitles: { path: action.path, name: baseName(action.path), cues: action.cues },
      };
    case "subtitlesRemoved":
      return { ...state, subtitles: null };
  }
}

// A video and a SubRip file dropped or chosen together, in either order.
export function videoWithSubtitles(paths: string[]): { video: string; subtitles: string } | null {
  if (paths.length !== 2) return null;
  const isSrt = (p: string) => p.toLowerCase().endsWith(".srt");
  const [a, b] = paths;
  if (isSrt(a) === isSrt(b)) return null;
  return isSrt(a) ? { video: b, subtitles: a } : { video: a, subtitles: b };
}

// The text after the last slash or backslash; the whole path when that is empty.
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const tail = path.slice(cut + 1);
  return tail === "" ? path : tail;
}

// Rounded halves up and kept within 0..100; anything but a finite number is 0.
export function shownPercentage(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, Math.round(value)));
}

export interface ResultRow {
  kind: "video" | "subtitle";
  label: string;
  path: string;
}

export function resultRows(result: ProcessVideoResult | null): ResultRow[] {
  if (!result) return [];
  const rows: ResultRow[] = [];
  const add = (path: string | null | undefined, kind: ResultRow["kind"], label: string) => {
    if (typeof path === "string" && path !== "") rows.push({ kind, label, path });
  };
  add(result.video_path, "video", "Vidéo complète");
  add(result.track_path, "video", "Vidéo avec piste de sous-titres");
  add(result.srt_path, "subtitle", "Sous-titres SRT");
  add(result.vtt_path, "subtitle", "Sous-titres VTT");
  return rows;
}

export interface OutputOptions {
  generateSrt: boolean;
  generateVtt: boolean;
  generateBurned: boolean;
  generateTrack: boolean;
  // Not an output: the run stops for the French to be corrected before the
  // burn-in and the track.
  reviewBeforeBurn?: boolean;
}

export interface StartConditions extends OutputOptions {
  settingsReady: boolean;
  apiKey: string;
  // false for a chat server that needs no key.
  keyRequired?: boolean;
  // What a run on this computer's engines still lacks (a model, the engines).
  localMissing?: string | null;
  outputDir: string;
  status: RunStatus;
}

export function someOutputChosen(o: OutputOptions): boolean {
  return o.generateSrt || o.generateVtt || o.generateBurned || o.generateTrack;
}

export function canStart(c: StartConditions): boolean {
  return (
    c.settingsReady &&
    (c.apiKey !== "" || c.keyRequired === false) &&
    !c.localMissing &&
    c.outputDir !== "" &&
    someOutputChosen(c) &&
    c.status !== "processing"
  );
}

// The first thing the user still has to do before a run can start, if any.
export function startHint(
  c: Pick<StartConditions, "apiKey" | "keyRequired" | "localMissing" | "outputDir"> & OutputOptions,
): string | null {
  if (c.localMissing) return c.localMissing;
  if (c.apiKey === "" && c.keyRequired !== false)
    return "Configurez votre clé API dans les paramètres pour commencer";
  if (c.outputDir === "") return "Choisissez un dossier de destination";
  if (!someOutputChosen(c)) return "Choisissez au moins un fichier à générer";
  return null;
}

// Burning subtitles the user brought needs no key: a folder and one output.
export function canStartBurn(
  c: Pick<
    StartConditions,
    "settingsReady" | "outputDir" | "status" | "generateBurned" | "generateTrack"
  >,
): boolean {
  return (
    c.settingsReady &&
    c.outputDir !== "" &&
    (c.generateBurned || c.generateTrack) &&
    c.status !== "processing"
  );
}

export function burnHint(
  c: Pick<StartConditions, "outputDir" | "generateBurned" | "generateTrack">,
): string | null {
  if (c.outputDir === "") return "Choisissez un dossier de destination";
  if (!c.generateBurned && !c.generateTrack)
    return "Choisissez l'incrustation ou la piste de sous-titres";
  return null;
}
