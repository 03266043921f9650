// The video run: choosing a video, starting it, following its progress.
//
// RunProvider holds the run for as long as it is mounted and keeps the drag
// and progress subscriptions for that whole time; the shell mounts it above
// the screen choice so that a video dropped on the FFmpeg screen is kept.
// MainScreen mounts its own when no provider is above it.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  type ReactNode,
} from "react";
import {
  PROCESSING_CANCELLED,
  burnExistingSubtitles,
  cancelProcessing,
  errorText,
  onDragDrop,
  onProcessingStage,
  openFileDialog,
  openFilesDialog,
  processVideo as runProcessVideo,
  readSubtitles,
  validateVideoFile,
  type BurnInStyle,
  type ProcessVideoResult,
  type UnlistenFn,
} from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { useConfirm } from "../../components/confirm";
import { useToast } from "../../components/toast";
import {
  DIALOG_FAILED_FALLBACK,
  ONE_VIDEO_ONLY,
  REFUSED_VIDEO_FALLBACK,
  RUN_FAILED_FALLBACK,
  SUBTITLES_FILTER,
  VIDEO_FILTER,
  initialRunState,
  runReducer,
  shownPercentage,
  videoWithSubtitles,
  type OutputOptions,
  type RunState,
} from "./runState";
import { useBatch, type BatchApi } from "./useBatch";
import { onNextFrame } from "./nextFrame";

export { VIDEO_FILTER };
export const DROP_DURING_RUN = "Une traduction est en cours : la vidéo déposée a été ignorée.";
export const CANCEL_QUESTION = {
  title: "Annuler le traitement ?",
  message: "Les fichiers déjà générés pour cette vidéo seront supprimés.",
  confirmLabel: "Annuler le traitement",
  cancelLabel: "Continuer",
  variant: "danger",
} as const;
export const RUN_CANCELLED = "Traitement annulé";
export const CANCEL_FAILED = "Impossible d'annuler le traitement";
export const SUBTITLES_UNREADABLE = "Impossible de lire ces sous-titres.";

// Beyond the chat server's key: whether a run may start without one, and the
// key of a transcription server of its own ("" for none; left out, the core
// picks it).
export interface RunKeys {
  keyRequired?: boolean;
  transcriptionApiKey?: string;
  // The chat server the API key was read for.
  apiKeyServer?: string;
}

export interface RunApi {
  state: RunState;
  handleSelectFile: () => Promise<void>;
  processVideo: (
    apiKey: string,
    outputDir: string,
    options: OutputOptions,
    keys?: RunKeys,
    burnInStyle?: BurnInStyle,
  ) => Promise<void>;
  // A SubRip file to burn as it is, for the chosen video.
  chooseSubtitles: () => Promise<void>;
  removeSubtitles: () => void;
  // Burns the chosen SubRip file: no transcription, no translation, no key.
  burnSubtitles: (
    outputDir: string,
    options: Pick<OutputOptions, "generateBurned" | "generateTrack">,
    burnInStyle?: BurnInStyle,
  ) => Promise<void>;
  reset: () => void;
  // Asks the user, then the core, to stop the run in progress.
  cancelRun: () => Promise<void>;
  // Several videos at once: the list, its run and its end.
  batch: BatchApi;
}

const RunContext = createContext<RunApi | null>(null);

export function useRun(): RunApi {
  const run = useContext(RunContext);
  if (!run) throw new Error("useRun outside RunProvider");
  return run;
}

// Stops a subscription that may still be on its way when the owner goes.
function subscribe(start: () => Promise<UnlistenFn>, what: string): () => void {
  let stop: UnlistenFn | null = null;
  let gone = false;
  start().then(
    (unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    },
    (e: unknown) => logger.error(`Abonnement impossible (${what}):`, e),
  );
  return () => {
    gone = true;
    stop?.();
  };
}

export function RunProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(runReducer, initialRunState);
  const { showToast } = useToast();
  const { askConfirmation } = useConfirm();
  const batch = useBatch({ showToast, askConfirmation });
  const { isOpen: batchOpen, onEvent: onBatchEvent } = batch;
  const addToList = batch.api.addPaths;
  const resetBatch = batch.api.reset;

  // Read synchronously by handlers that run before the next render.
  const fileRef = useRef<string | null>(null);
  const subtitlesRef = useRef<string | null>(null);
  const processingRef = useRef(false);
  const inFlightRef = useRef(false);
  const runIdRef = useRef(0);
  const selectionRef = useRef(0);
  const dialogOpenRef = useRef(false);
  const aliveRef = useRef(true);
  // The run whose cancel is being asked or requested, and the last one cancelled.
  const cancellingRunRef = useRef(0);
  const cancelledRunRef = useRef(0);
  const showToastRef = useRef(showToast);
  // Whether a video is chosen and not yet started (a batch takes it in).
  const chosenIdleRef = useRef(false);
  useLayoutEffect(() => {
    showToastRef.current = showToast;
    chosenIdleRef.current = state.status === "idle" && state.file !== null;
  });

  // Progress events can come in bursts: keep the latest and draw it once per frame.
  const pendingProgress = useRef<{ progress: number; message: string } | null>(null);
  const cancelFlush = useRef<(() => void) | null>(null);
  const dropPendingProgress = () => {
    pendingProgress.current = null;
    cancelFlush.current?.();
    cancelFlush.current = null;
  };

  useEffect(() => {
    aliveRef.current = true;
    return () => {
      aliveRef.current = false;
      dropPendingProgress();
    };
  }, []);

  const selectPath = useCallback(async (path: string) => {
    const selection = ++selectionRef.current;
    // A newer choice, or a run started meanwhile, makes this answer stale.
    const stale = () =>
      !aliveRef.current || selection !== selectionRef.current || processingRef.current;
    try {
      await validateVideoFile(path);
      if (stale()) return;
      fileRef.current = path;
      subtitlesRef.current = null;
      dispatch({ type: "accepted", path });
    } catch (e) {
      if (stale()) return;
      const reason = errorText(e) || REFUSED_VIDEO_FALLBACK;
      logger.info("Validation du fichier vidéo refusée:", reason);
      fileRef.current = null;
      dispatch({ type: "refused", reason });
    }
  }, []);

  // The video first (as ever), then its subtitles; either refusal is shown.
  const selectPair = useCallback(async (video: string, subtitles: string) => {
    const selection = ++selectionRef.current;
    const stale = () =>
      !aliveRef.current || selection !== selectionRef.current || processingRef.current;
    try {
      await validateVideoFile(video);
    } catch (e) {
      if (stale()) return;
      fileRef.current = null;
      dispatch({ type: "refused", reason: errorText(e) || REFUSED_VIDEO_FALLBACK });
      return;
    }
    try {
      const cues = await readSubtitles(subtitles);
      if (stale()) return;
      fileRef.current = video;
      subtitlesRef.current = subtitles;
      dispatch({ type: "accepted", path: video });
      dispatch({ type: "subtitles", path: subtitles, cues });
    } catch (e) {
      if (stale()) return;
      fileRef.current = null;
      dispatch({ type: "refused", reason: errorText(e) || SUBTITLES_UNREADABLE });
    }
  }, []);

  // Several videos make a batch; the video already chosen, if any, leads it.
  const toBatch = useCallback(
    (paths: string[]) => {
      const chosen = chosenIdleRef.current ? fileRef.current : null;
      ++selectionRef.current;
      fileRef.current = null;
      dispatch({ type: "reset" });
      addToList(chosen && !paths.includes(chosen) ? [chosen, ...paths] : paths);
    },
    [addToList],
  );

  // One video keeps the single screens; a batch already listed takes it in.
  const choosePaths = useCallback(
    (paths: string[]) => {
      if (batchOpen()) {
        addToList(paths);
        return;
      }
      const pair = videoWithSubtitles(paths);
      if (pair) {
        resetBatch();
        void selectPair(pair.video, pair.subtitles);
        return;
      }
      if (paths.length === 1) {
        resetBatch();
        void selectPath(paths[0]);
        return;
      }
      resetBatch();
      toBatch(paths);
    },
    [addToList, batchOpen, resetBatch, selectPair, selectPath, toBatch],
  );

  const handleSelectFile = useCallback(async () => {
    if (dialogOpenRef.current) return;
    dialogOpenRef.current = true;
    let paths: string[] | null;
    try {
      paths = await openFilesDialog({ filters: [VIDEO_FILTER] });
    } catch (e) {
      logger.error("Erreur lors de la sélection du fichier:", e);
      if (aliveRef.current && !processingRef.current) {
        ++selectionRef.current;
        fileRef.current = null;
        dispatch({ type: "refused", reason: errorText(e) || DIALOG_FAILED_FALLBACK });
      }
      return;
    } finally {
      dialogOpenRef.current = false;
    }
    if (!paths || !aliveRef.current) return;
    if (paths.length === 1 && !batchOpen()) {
      resetBatch();
      await selectPath(paths[0]);
      return;
    }
    if (!batchOpen() && videoWithSubtitles(paths)) {
      choosePaths(paths);
      return;
    }
    if (processingRef.current) return;
    choosePaths(paths);
  }, [batchOpen, choosePaths, resetBatch, selectPath]);

  // Puts the screen back on the chosen video once the core has stopped this run.
  const endCancelled = useCallback((runId: number) => {
    if (runId !== runIdRef.current || !processingRef.current) return;
    ++runIdRef.current;
    cancelledRunRef.current = runId;
    inFlightRef.current = false;
    processingRef.current = false;
    if (!aliveRef.current) return;
    dropPendingProgress();
    dispatch({ type: "cancelled" });
  }, []);

  // One call to the core at a time, whose answer ends the run (unless a
  // cancel or a reset came first).
  const runOne = useCallback(
    async (call: () => Promise<ProcessVideoResult>) => {
      if (inFlightRef.current || processingRef.current) return;
      inFlightRef.current = true;
      processingRef.current = true;
      const runId = ++runIdRef.current;
      dropPendingProgress();
      dispatch({ type: "started" });
      try {
        const result = await call();
        if (!aliveRef.current || runId !== runIdRef.current) return;
        dropPendingProgress();
        dispatch({ type: "finished", result: result ?? {} });
      } catch (e) {
        if (runId !== runIdRef.current) return;
        const message = errorText(e) || RUN_FAILED_FALLBACK;
        // The refusal a cancel we asked for brings, possibly before the cancel's own answer.
        if (message === PROCESSING_CANCELLED && cancellingRunRef.current === runId) {
          logger.info("Traitement annulé");
          endCancelled(runId);
          return;
        }
        logger.error("Erreur backend:", message);
        if (!aliveRef.current) return;
        dropPendingProgress();
        dispatch({ type: "failed", message });
      } finally {
        if (runId === runIdRef.current) {
          inFlightRef.current = false;
          processingRef.current = false;
        }
      }
    },
    [endCancelled],
  );

  const processVideo = useCallback(
    async (
      apiKey: string,
      outputDir: string,
      options: OutputOptions,
      keys: RunKeys = {},
      burnInStyle?: BurnInStyle,
    ) => {
      const videoPath = fileRef.current;
      if (!videoPath || (!apiKey && keys.keyRequired !== false) || !outputDir) return;
      await runOne(() =>
        runProcessVideo({
          videoPath,
          outputDir,
          apiKey,
          ...(keys.transcriptionApiKey !== undefined && {
            transcriptionApiKey: keys.transcriptionApiKey,
          }),
          ...(keys.apiKeyServer !== undefined && { apiKeyServer: keys.apiKeyServer }),
          ...options,
          ...(burnInStyle && { burnInStyle }),
        }),
      );
    },
    [runOne],
  );

  const burnSubtitles = useCallback(
    async (
      outputDir: string,
      options: Pick<OutputOptions, "generateBurned" | "generateTrack">,
      burnInStyle?: BurnInStyle,
    ) => {
      const videoPath = fileRef.current;
      const subtitlesPath = subtitlesRef.current;
      if (!videoPath || !subtitlesPath || !outputDir) return;
      if (!options.generateBurned && !options.generateTrack) return;
      await runOne(() =>
        burnExistingSubtitles({
          videoPath,
          subtitlesPath,
          outputDir,
          generateBurned: options.generateBurned,
          generateTrack: options.generateTrack,
          ...(burnInStyle && { burnInStyle }),
        }),
      );
    },
    [runOne],
  );

  const chooseSubtitles = useCallback(async () => {
    const video = fileRef.current;
    if (!video || dialogOpenRef.current || processingRef.current) return;
    dialogOpenRef.current = true;
    let path: string | null;
    try {
      path = await openFileDialog({ filters: [SUBTITLES_FILTER] });
    } catch (e) {
      logger.error("Erreur lors de la sélection des sous-titres:", e);
      showToastRef.current(errorText(e) || SUBTITLES_UNREADABLE, "error");
      return;
    } finally {
      dialogOpenRef.current = false;
    }
    if (!path || !aliveRef.current) return;
    await selectPair(video, path);
  }, [selectPair]);

  const removeSubtitles = useCallback(() => {
    subtitlesRef.current = null;
    dispatch({ type: "subtitlesRemoved" });
  }, []);

  const cancelRun = useCallback(async () => {
    const runId = runIdRef.current;
    if (!processingRef.current || cancellingRunRef.current === runId) return;
    cancellingRunRef.current = runId;
    try {
      const confirmed = await askConfirmation(CANCEL_QUESTION);
      // A run that ended (or was replaced) while the question was open keeps its outcome.
      if (!confirmed || runId !== runIdRef.current || !processingRef.current) return;
      let stopped: boolean;
      try {
        stopped = await cancelProcessing();
      } catch (e) {
        logger.error("Erreur lors de l'annulation du traitement:", e);
        const text = errorText(e);
        showToastRef.current(text ? `${CANCEL_FAILED}: ${text}` : CANCEL_FAILED, "error");
        return;
      }
      // false: the run had already ended by itself; its own answer decides the screen.
      if (!stopped) return;
      endCancelled(runId);
      if (cancelledRunRef.current === runId) showToastRef.current(RUN_CANCELLED, "success");
    } finally {
      if (cancellingRunRef.current === runId) cancellingRunRef.current = 0;
    }
  }, [askConfirmation, endCancelled]);

  const reset = useCallback(() => {
    inFlightRef.current = false;
    processingRef.current = false;
    ++runIdRef.current;
    ++selectionRef.current;
    fileRef.current = null;
    subtitlesRef.current = null;
    dropPendingProgress();
    dispatch({ type: "reset" });
  }, []);

  useEffect(
    () =>
      subscribe(
        () =>
          onProcessingStage((update) => {
            // A batch's events name their video; a single run's never do.
            if (typeof update?.videoPath === "string") {
              onBatchEvent(update);
              return;
            }
            pendingProgress.current = {
              progress: shownPercentage(update?.progress),
              message: typeof update?.message === "string" ? update.message : "",
            };
            if (cancelFlush.current) return;
            cancelFlush.current = onNextFrame(() => {
              cancelFlush.current = null;
              const latest = pendingProgress.current;
              pendingProgress.current = null;
              if (latest && aliveRef.current) dispatch({ type: "progress", ...latest });
            });
          }),
        "processing-stage",
      ),
    [onBatchEvent],
  );

  useEffect(
    () =>
      subscribe(
        () =>
          onDragDrop({
            enter: () => dispatch({ type: "drag", active: true }),
            over: () => dispatch({ type: "drag", active: true }),
            leave: () => dispatch({ type: "drag", active: false }),
            drop: (payload) => {
              dispatch({ type: "drag", active: false });
              if (processingRef.current) {
                showToastRef.current(DROP_DURING_RUN, "error");
                return;
              }
              const paths = Array.isArray(payload?.paths) ? payload.paths : [];
              if (paths.length === 0 && !batchOpen()) {
                ++selectionRef.current;
                fileRef.current = null;
                dispatch({ type: "refused", reason: ONE_VIDEO_ONLY });
                return;
              }
              choosePaths(paths);
            },
          }),
        "glisser-déposer",
      ),
    [batchOpen, choosePaths],
  );

  const batchApi = batch.api;
  const api = useMemo<RunApi>(
    () => ({
      state,
      handleSelectFile,
      processVideo,
      chooseSubtitles,
      removeSubtitles,
      burnSubtitles,
      reset,
      cancelRun,
      batch: batchApi,
    }),
    [
      state,
      handleSelectFile,
      processVideo,
      chooseSubtitles,
      removeSubtitles,
      burnSubtitles,
      reset,
      cancelRun,
      batchApi,
    ],
  );
  return <RunContext.Provider value={api}>{children}</RunContext.Provider>;
}
