// A batch of videos: the list, its start, its progress, its end. Used by
// RunProvider, which routes drops, the file dialog and the progress events
// between a single video and a batch.

import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef } from "react";
import {
  VIDEO_FINISHED_STAGE,
  addToBatch,
  cancelProcessing,
  errorText,
  openFilesDialog,
  processBatch,
  removeFromBatch,
  validateVideoFile,
  type BatchVideo,
  type BurnInStyle,
  type ProgressUpdate,
} from "../../lib/bridge";
import { logger } from "../../lib/logger";
import type { ConfirmRequest } from "../../components/confirm";
import type { ToastType } from "../../components/toast";
import {
  BATCH_FAILED_FALLBACK,
  BATCH_REFUSED_FALLBACK,
  batchReducer,
  initialBatchState,
  newPaths,
  type BatchState,
} from "./batchState";
import { VIDEO_FILTER, baseName, shownPercentage, type OutputOptions } from "./runState";
import { onNextFrame } from "./nextFrame";

export const BATCH_CANCEL_QUESTION = {
  title: "Annuler le traitement ?",
  message:
    "Les vidéos déjà traduites gardent leurs fichiers ; la vidéo en cours et celles en attente seront annulées.",
  confirmLabel: "Annuler le traitement",
  cancelLabel: "Continuer",
  variant: "danger",
} as const;
export const BATCH_CANCELLED = "Traitement annulé";
export const BATCH_CANCEL_FAILED = "Impossible d'annuler le traitement";
export const ADD_FAILED = "Impossible d'ajouter les vidéos";

// "Fichier ignoré : notes.txt (raison)" for what a drop during a batch left out.
export function leftOutText(refused: { path: string; reason: string }[]): string {
  const items = refused.map((r) => `${baseName(r.path)} (${r.reason})`).join(", ");
  return `${refused.length >= 2 ? "Fichiers ignorés" : "Fichier ignoré"} : ${items}`;
}

// "Vidéo non ajoutée, le lot se terminait : a.mp4" for videos dropped as the
// batch closed.
export function notAddedText(paths: string[]): string {
  const names = paths.map(baseName).join(", ");
  return `${paths.length >= 2 ? "Vidéos non ajoutées" : "Vidéo non ajoutée"}, le lot se terminait : ${names}`;
}

export interface BatchKeys {
  keyRequired?: boolean;
  transcriptionApiKey?: string;
  // The chat server the API key was read for.
  apiKeyServer?: string;
}

export interface BatchApi {
  state: BatchState;
  // New videos for the list, or for the batch under way.
  addPaths: (paths: string[]) => void;
  // The file dialog, several files allowed; its videos join the list.
  chooseMore: () => Promise<void>;
  start: (
    apiKey: string,
    outputDir: string,
    options: OutputOptions,
    keys?: BatchKeys,
    burnInStyle?: BurnInStyle,
  ) => Promise<void>;
  // Out of the list before the start; out of the batch while it waits.
  removeVideo: (path: string) => Promise<void>;
  cancel: () => Promise<void>;
  reset: () => void;
}

export interface BatchController {
  api: BatchApi;
  // Read synchronously by the drop handler.
  isOpen: () => boolean;
  // A "processing-stage" event of a batch video.
  onEvent: (update: ProgressUpdate) => void;
}

interface Deps {
  showToast: (message: string, type: ToastType) => void;
  askConfirmation: (question: ConfirmRequest) => Promise<boolean>;
}

async function check(path: string): Promise<string | null> {
  try {
    await validateVideoFile(path);
    return null;
  } catch (e) {
    const reason = errorText(e) || BATCH_REFUSED_FALLBACK;
    logger.info("Validation du fichier vidéo refusée:", reason);
    return reason;
  }
}

export function useBatch({ showToast, askConfirmation }: Deps): BatchController {
  const [state, dispatch] = useReducer(batchReducer, initialBatchState);
  // Read by handlers that run before the next render.
  const stateRef = useRef(state);
  useLayoutEffect(() => {
    stateRef.current = state;
  });
  const runningRef = useRef(false);
  const batchIdRef = useRef(0);
  const cancellingRef = useRef(0);
  const dialogOpenRef = useRef(false);
  const aliveRef = useRef(true);
  const depsRef = useRef({ showToast, askConfirmation });
  useLayoutEffect(() => {
    depsRef.current = { showToast, askConfirmation };
  });

  // Progress comes in bursts: the latest per video, drawn once per frame.
  const pending = useRef(new Map<string, { stage: string; progress: number }>());
  const cancelFlush = useRef<(() => void) | null>(null);
  const dropPending = () => {
    pending.current.clear();
    cancelFlush.current?.();
    cancelFlush.current = null;
  };

  useEffect(() => {
    aliveRef.current = true;
    return () => {
      aliveRef.current = false;
      dropPending();
    };
  }, []);

  const addPaths = useCallback((paths: string[]) => {
    const current = stateRef.current;
    if (runningRef.current) {
      const batchId = batchIdRef.current;
      const fresh = newPaths(current.rows, paths);
      if (fresh.length === 0) return;
      void (async () => {
        const checked = await Promise.all(
          fresh.map(async (path) => ({ path, reason: await check(path) })),
        );
        const refused = checked.filter(
          (c): c is { path: string; reason: string } => c.reason !== null,
        );
        const accepted = checked.filter((c) => c.reason === null).map((c) => c.path);
        if (!aliveRef.current) return;
        if (refused.length > 0) depsRef.current.showToast(leftOutText(refused), "error");
        if (accepted.length === 0) return;
        const notAdded = (paths: string[]) => {
          if (paths.length > 0) depsRef.current.showToast(notAddedText(paths), "error");
        };
        if (batchId !== batchIdRef.current || !runningRef.current) {
          notAdded(accepted);
          return;
        }
        try {
          const answered = await addToBatch(accepted);
          const added = Array.isArray(answered) ? answered : [];
          if (!aliveRef.current) return;
          // The batch closes to additions as its last video ends.
          notAdded(accepted.filter((p) => !added.includes(p)));
          if (batchId === batchIdRef.current) dispatch({ type: "added", paths: added });
        } catch (e) {
          logger.error("Erreur lors de l'ajout au lot:", e);
          const text = errorText(e);
          if (aliveRef.current)
            depsRef.current.showToast(text ? `${ADD_FAILED}: ${text}` : ADD_FAILED, "error");
        }
      })();
      return;
    }
    const base = current.phase === "editing" ? current.rows : [];
    const fresh = newPaths(base, paths);
    dispatch({ type: "listed", paths: fresh });
    for (const path of fresh) {
      void check(path).then((reason) => {
        if (aliveRef.current) dispatch({ type: "checked", path, reason });
      });
    }
  }, []);

  const chooseMore = useCallback(async () => {
    if (dialogOpenRef.current) return;
    dialogOpenRef.current = true;
    let paths: string[] | null;
    try {
      paths = await openFilesDialog({ filters: [VIDEO_FILTER] });
    } catch (e) {
      logger.error("Erreur lors de la sélection du fichier:", e);
      const text = errorText(e);
      depsRef.current.showToast(text || "Impossible de sélectionner ces vidéos.", "error");
      return;
    } finally {
      dialogOpenRef.current = false;
    }
    if (paths && aliveRef.current) addPaths(paths);
  }, [addPaths]);

  const start = useCallback(
    async (
      apiKey: string,
      outputDir: string,
      options: OutputOptions,
      keys: BatchKeys = {},
      burnInStyle?: BurnInStyle,
    ) => {
      const current = stateRef.current;
      if (current.phase !== "editing" || runningRef.current) return;
      if ((!apiKey && keys.keyRequired !== false) || !outputDir) return;
      if (current.rows.some((r) => r.status === "checking")) return;
      const videoPaths = current.rows.filter((r) => r.status === "ready").map((r) => r.path);
      if (videoPaths.length === 0) return;
      runningRef.current = true;
      const batchId = ++batchIdRef.current;
      dropPending();
      dispatch({ type: "started" });
      try {
        const result = await processBatch({
          videoPaths,
          outputDir,
          apiKey,
          ...(keys.transcriptionApiKey !== undefined && {
            transcriptionApiKey: keys.transcriptionApiKey,
          }),
          ...(keys.apiKeyServer !== undefined && { apiKeyServer: keys.apiKeyServer }),
          ...options,
          ...(burnInStyle && { burnInStyle }),
        });
        if (!aliveRef.current || batchId !== batchIdRef.current) return;
        dropPending();
        dispatch({ type: "ended", result });
      } catch (e) {
        if (batchId !== batchIdRef.current) return;
        const message = errorText(e) || BATCH_FAILED_FALLBACK;
        logger.error("Erreur backend:", message);
        if (!aliveRef.current) return;
        dropPending();
        dispatch({ type: "refusedToStart", message });
      } finally {
        if (batchId === batchIdRef.current) runningRef.current = false;
      }
    },
    [],
  );

  const removeVideo = useCallback(async (path: string) => {
    if (!runningRef.current) {
      dispatch({ type: "removed", path });
      return;
    }
    const batchId = batchIdRef.current;
    let removed: boolean;
    try {
      removed = await removeFromBatch(path);
    } catch (e) {
      logger.error("Erreur lors du retrait de la vidéo:", e);
      const text = errorText(e);
      const message = "Impossible de retirer la vidéo";
      depsRef.current.showToast(text ? `${message}: ${text}` : message, "error");
      return;
    }
    // false: it has started meanwhile, and its row goes on.
    if (removed && aliveRef.current && batchId === batchIdRef.current)
      dispatch({ type: "removed", path });
  }, []);

  const cancel = useCallback(async () => {
    const batchId = batchIdRef.current;
    if (!runningRef.current || cancellingRef.current === batchId) return;
    cancellingRef.current = batchId;
    try {
      const confirmed = await depsRef.current.askConfirmation(BATCH_CANCEL_QUESTION);
      if (!confirmed || batchId !== batchIdRef.current || !runningRef.current) return;
      let stopped: boolean;
      try {
        stopped = await cancelProcessing();
      } catch (e) {
        logger.error("Erreur lors de l'annulation du traitement:", e);
        const text = errorText(e);
        depsRef.current.showToast(
          text ? `${BATCH_CANCEL_FAILED}: ${text}` : BATCH_CANCEL_FAILED,
          "error",
        );
        return;
      }
      // The batch's own answer then tells what ended how.
      if (stopped && aliveRef.current) depsRef.current.showToast(BATCH_CANCELLED, "success");
    } finally {
      if (cancellingRef.current === batchId) cancellingRef.current = 0;
    }
  }, []);

  const reset = useCallback(() => {
    // A batch under way goes on in the core; this screen stops following it.
    if (runningRef.current) return;
    ++batchIdRef.current;
    dropPending();
    dispatch({ type: "reset" });
  }, []);

  const onEvent = useCallback((update: ProgressUpdate) => {
    const path = update.videoPath;
    if (typeof path !== "string" || !runningRef.current) return;
    if (
      update.stage === VIDEO_FINISHED_STAGE &&
      update.result &&
      typeof update.result === "object"
    ) {
      pending.current.delete(path);
      const video: BatchVideo = { ...update.result, videoPath: path };
      dispatch({ type: "videoEnded", video });
      return;
    }
    pending.current.set(path, {
      stage: typeof update.stage === "string" ? update.stage : "",
      progress: shownPercentage(update.progress),
    });
    if (cancelFlush.current) return;
    cancelFlush.current = onNextFrame(() => {
      cancelFlush.current = null;
      const latest = [...pending.current];
      pending.current.clear();
      if (!aliveRef.current) return;
      for (const [p, u] of latest) dispatch({ type: "progress", path: p, ...u });
    });
  }, []);

  const isOpen = useCallback(() => stateRef.current.phase === "editing" || runningRef.current, []);

  const api = useMemo<BatchApi>(
    () => ({ state, addPaths, chooseMore, start, removeVideo, cancel, reset }),
    [state, addPaths, chooseMore, start, removeVideo, cancel, reset],
  );
  return { api, isOpen, onEvent };
}
