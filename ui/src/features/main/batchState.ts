// The state of a batch of videos on the main screen and the rules around it.
// Pure: no bridge, no React, so every transition is tested on its own.

import type { BatchResult, BatchVideo, ProcessVideoResult } from "../../lib/bridge";
import { baseName, shownPercentage } from "./runState";

// "checking" to "ready" or "refused" before the start; then "waiting",
// "running" and one of the three ends.
export type BatchRowStatus =
  "checking" | "ready" | "refused" | "waiting" | "running" | "done" | "failed" | "cancelled";

export interface BatchRow {
  path: string;
  name: string;
  status: BatchRowStatus;
  // Why the core refused the file ("refused") or why its run failed ("failed").
  reason: string;
  stage: string;
  progress: number;
  result: ProcessVideoResult | null;
}

// "none": no batch, the single-video screens apply.
export type BatchPhase = "none" | "editing" | "running" | "ended";

export interface BatchState {
  phase: BatchPhase;
  rows: BatchRow[];
  // Why the core would not start the batch; empty hides it.
  errorMsg: string;
}

export const initialBatchState: BatchState = { phase: "none", rows: [], errorMsg: "" };

export type BatchAction =
  // New paths for the list (a drop, the file dialog), checked one by one.
  | { type: "listed"; paths: string[] }
  | { type: "checked"; path: string; reason: string | null }
  | { type: "removed"; path: string }
  | { type: "started" }
  | { type: "refusedToStart"; message: string }
  // Videos the core took into the batch under way.
  | { type: "added"; paths: string[] }
  | { type: "progress"; path: string; stage: string; progress: number }
  | { type: "videoEnded"; video: BatchVideo }
  | { type: "ended"; result: BatchResult }
  | { type: "reset" };

export const BATCH_FAILED_FALLBACK = "Le traitement a échoué";
export const BATCH_REFUSED_FALLBACK = "La validation du fichier vidéo a échoué.";

const ENDED: ReadonlySet<BatchRowStatus> = new Set(["done", "failed", "cancelled"]);

export function rowEnded(row: BatchRow): boolean {
  return ENDED.has(row.status);
}

function newRow(path: string, status: BatchRowStatus): BatchRow {
  return {
    path,
    name: baseName(path),
    status,
    reason: "",
    stage: "",
    progress: 0,
    result: null,
  };
}

// Paths not yet in the list, each once, in the order given.
export function newPaths(rows: BatchRow[], paths: string[]): string[] {
  const known = new Set(rows.map((r) => r.path));
  const out: string[] = [];
  for (const p of paths) {
    if (typeof p !== "string" || p === "" || known.has(p)) continue;
    known.add(p);
    out.push(p);
  }
  return out;
}

function videoOutputs(video: BatchVideo): ProcessVideoResult {
  return {
    video_path: video.video_path ?? null,
    srt_path: video.srt_path ?? null,
    vtt_path: video.vtt_path ?? null,
    ...(video.track_path !== undefined && { track_path: video.track_path }),
  };
}

function endRow(row: BatchRow, video: BatchVideo): BatchRow {
  const status: BatchRowStatus =
    video.status === "done" || video.status === "failed" || video.status === "cancelled"
      ? video.status
      : "failed";
  return {
    ...row,
    status,
    progress: 100,
    stage: "",
    reason:
      status === "failed"
        ? typeof video.error === "string" && video.error !== ""
          ? video.error
          : BATCH_FAILED_FALLBACK
        : "",
    result: status === "done" ? videoOutputs(video) : null,
  };
}

function mapRow(state: BatchState, path: string, change: (row: BatchRow) => BatchRow): BatchState {
  let changed = false;
  const rows = state.rows.map((row) => {
    if (row.path !== path) return row;
    const next = change(row);
    if (next !== row) changed = true;
    return next;
  });
  return changed ? { ...state, rows } : state;
}

export function batchReducer(state: BatchState, action: BatchAction): BatchState {
  switch (action.type) {
    case "listed": {
      // A list that has run is replaced by the new one.
      const base = state.phase === "ended" || state.phase === "none" ? initialBatchState : state;
      if (base.phase === "running") return state;
      const fresh = newPaths(base.rows, action.paths).map((p) => newRow(p, "checking"));
      if (fresh.length === 0) return base === state ? state : base;
      return { phase: "editing", rows: [...base.rows, ...fresh], errorMsg: "" };
    }
    case "checked":
      if (state.phase !== "editing") return state;
      return mapRow(state, action.path, (row) =>
        row.status !== "checking"
          ? row
          : action.reason === null
            ? { ...row, status: "ready", reason: "" }
            : { ...row, status: "refused", reason: action.reason || BATCH_REFUSED_FALLBACK },
      );
    case "removed": {
      const rows = state.rows.filter((r) => r.path !== action.path);
      if (rows.length === state.rows.length) return state;
      if (rows.length === 0 && state.phase === "editing") return initialBatchState;
      return { ...state, rows };
    }
    case "started":
      if (state.phase !== "editing") return state;
      return {
        phase: "running",
        // The files the core refused stay out of the batch.
        rows: state.rows
          .filter((r) => r.status === "ready")
          .map((r) => ({ ...r, status: "waiting", progress: 0, stage: "" })),
        errorMsg: "",
      };
    case "refusedToStart":
      if (state.phase !== "running") return state;
      return {
        phase: "editing",
        rows: state.rows.map((r) => ({ ...r, status: "ready", progress: 0, stage: "" })),
        errorMsg: action.message || BATCH_FAILED_FALLBACK,
      };
    case "added": {
      if (state.phase !== "running") return state;
      const fresh = newPaths(state.rows, action.paths).map((p) => newRow(p, "waiting"));
      return fresh.length === 0 ? state : { ...state, rows: [...state.rows, ...fresh] };
    }
    case "progress":
      if (state.phase !== "running") return state;
      return mapRow(state, action.path, (row) => {
        if (rowEnded(row)) return row;
        const progress = shownPercentage(action.progress);
        if (row.status === "running" && row.stage === action.stage && row.progress === progress)
          return row;
        return { ...row, status: "running", stage: action.stage, progress };
      });
    case "videoEnded":
      if (state.phase !== "running") return state;
      return mapRow(state, action.video.videoPath, (row) => endRow(row, action.video));
    case "ended": {
      if (state.phase !== "running") return state;
      const byPath = new Map<string, BatchVideo>();
      for (const v of action.result?.videos ?? []) {
        if (v && typeof v.videoPath === "string") byPath.set(v.videoPath, v);
      }
      const rows: BatchRow[] = [];
      for (const row of state.rows) {
        const video = byPath.get(row.path);
        if (video) rows.push(endRow(row, video));
        // Not in the answer: taken out of the batch before it started.
        else if (rowEnded(row)) rows.push(row);
      }
      return { phase: "ended", rows, errorMsg: "" };
    }
    case "reset":
      return initialBatchState;
  }
}

// Each video counts the same; a finished one (done or failed) in full, a
// cancelled one not at all: its files were taken back.
export function overallProgress(rows: BatchRow[]): number {
  if (rows.length === 0) return 0;
  let sum = 0;
  for (const row of rows) {
    if (row.status === "done" || row.status === "failed") sum += 100;
    else if (row.status === "running") sum += row.progress;
  }
  return shownPercentage(sum / rows.length);
}

export interface BatchCounts {
  succeeded: number;
  failed: number;
  cancelled: number;
}

export function countEnds(rows: BatchRow[]): BatchCounts {
  const counts = { succeeded: 0, failed: 0, cancelled: 0 };
  for (const row of rows) {
    if (row.status === "done") counts.succeeded++;
    else if (row.status === "failed") counts.failed++;
    else if (row.status === "cancelled") counts.cancelled++;
  }
  return counts;
}

// French agreement: one (and zero) singular, two and more plural.
function plural(n: number, one: string, many: string): string {
  return `${n} ${n >= 2 ? many : one}`;
}

// "3 vidéos traduites, 1 échec": failures and cancels only when there are some.
export function batchSummary({ succeeded, failed, cancelled }: BatchCounts): string {
  const parts = [
    succeeded === 0
      ? "Aucune vidéo traduite"
      : plural(succeeded, "vidéo traduite", "vidéos traduites"),
  ];
  if (failed > 0) parts.push(plural(failed, "échec", "échecs"));
  if (cancelled > 0) parts.push(plural(cancelled, "annulée", "annulées"));
  return parts.join(", ");
}

// "2 vidéos prêtes, 1 fichier ignoré" above the list before the start.
export function listSummary(rows: BatchRow[]): string {
  const ready = rows.filter((r) => r.status === "ready").length;
  const refused = rows.filter((r) => r.status === "refused").length;
  const checking = rows.filter((r) => r.status === "checking").length;
  const parts = [plural(ready, "vidéo prête", "vidéos prêtes")];
  if (refused > 0) parts.push(plural(refused, "fichier ignoré", "fichiers ignorés"));
  if (checking > 0) parts.push(plural(checking, "en vérification", "en vérification"));
  return parts.join(", ");
}

// "1 vidéo sur 3 terminée" while the batch runs.
export function runningSummary(rows: BatchRow[]): string {
  const ended = rows.filter(rowEnded).length;
  return `${ended} ${ended >= 2 ? "vidéos" : "vidéo"} sur ${rows.length} ${
    ended >= 2 ? "terminées" : "terminée"
  }`;
}

// The pipeline's stages in the words of the window.
const STAGE_LABELS: Record<string, string> = {
  starting_engines: "Démarrage des moteurs locaux",
  extracting_audio: "Extraction de l'audio",
  transcribing: "Transcription",
  translating: "Traduction",
  generating_subtitles: "Création des sous-titres",
  reviewing: "En attente de relecture",
  adding_subtitle_track: "Ajout de la piste de sous-titres",
  burning_subtitles: "Incrustation des sous-titres",
  done: "Finalisation",
};

export function stageLabel(stage: string): string {
  return STAGE_LABELS[stage] ?? "En cours";
}

// What a row says of its state, beside its name.
export function rowStateText(row: BatchRow): string {
  switch (row.status) {
    case "checking":
      return "Vérification...";
    case "ready":
      return "Prêt à traduire";
    case "refused":
      return `Ignoré : ${row.reason}`;
    case "waiting":
      return "En attente";
    case "running":
      return `${stageLabel(row.stage)} · ${row.progress} %`;
    case "done":
      return "Terminé";
    case "failed":
      return `Échec : ${row.reason}`;
    case "cancelled":
      return "Annulé";
  }
}

// Videos ready to go, and none still being checked.
export function batchReady(rows: BatchRow[]): boolean {
  return rows.some((r) => r.status === "ready") && !rows.some((r) => r.status === "checking");
}
