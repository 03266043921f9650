// The main screen's body: choose a video, the outputs and a destination,
// start, follow the progress, open the results.
import { lazy, Suspense, useCallback, useEffect, useRef } from "react";
import { openFolderDialog, openPath, type BurnInStyle, type ServiceInfo } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { useToast } from "../../components/toast";
import { batchReady } from "./batchState";
import { DropZone } from "./DropZone";
import { ErrorPanel } from "./ErrorPanel";
import { FloatingBadge } from "./FloatingBadge";
import { InfoColumn } from "./InfoColumn";
import { ProgressPanel } from "./ProgressPanel";
import { ResultsPanel } from "./ResultsPanel";
import {
  burnHint,
  canStart,
  canStartBurn,
  resultRows,
  startHint,
  type OutputOptions,
} from "./runState";
import { useRun } from "./useRun";
import { VideoPanel } from "./VideoPanel";
import "./mainScreen.css";

// Only several videos at once show it: its code is fetched then.
const BatchPanel = lazy(() => import("./BatchPanel").then((m) => ({ default: m.BatchPanel })));

export const FOLDER_DIALOG_TITLE = "Choisir le dossier de destination";
export const OUTPUT_DIR_NOT_REMEMBERED =
  "Dossier de destination choisi, mais il ne sera pas mémorisé : le fichier des paramètres est illisible.";

export interface MainScreenProps {
  generateSrt: boolean;
  generateVtt: boolean;
  generateBurned: boolean;
  generateTrack: boolean;
  reviewBeforeBurn?: boolean;
  onOptionsChange: (
    next: Partial<
      Pick<
        MainScreenProps,
        "generateSrt" | "generateVtt" | "generateBurned" | "generateTrack" | "reviewBeforeBurn"
      >
    >,
  ) => void;
  // From the stored settings, which the shell owns.
  apiKey: string;
  outputDir: string;
  settingsReady: boolean;
  // False: the folder serves this session only (the settings file is unreadable).
  saveOutputDir: (path: string) => Promise<boolean>;
  // What the core calls (null until it says) and whether its chat server
  // needs a key.
  service: ServiceInfo | null;
  keyRequired: boolean;
  // The burned subtitles' look, kept in the settings.
  burnInStyle: BurnInStyle;
  saveBurnInStyle: (style: BurnInStyle) => Promise<void>;
}

// Needs the RunProvider, which the shell keeps above the screen choice.
export function MainScreen({
  generateSrt,
  generateVtt,
  generateBurned,
  generateTrack,
  reviewBeforeBurn = false,
  onOptionsChange,
  apiKey,
  outputDir,
  settingsReady,
  saveOutputDir,
  service,
  keyRequired,
  burnInStyle,
  saveBurnInStyle,
}: MainScreenProps) {
  const {
    state,
    handleSelectFile,
    processVideo,
    chooseSubtitles,
    removeSubtitles,
    burnSubtitles,
    reset,
    cancelRun,
    batch,
  } = useRun();
  const { showToast } = useToast();
  const options: OutputOptions = {
    generateSrt,
    generateVtt,
    generateBurned,
    generateTrack,
    reviewBeforeBurn,
  };

  const chooseFolder = useCallback(async () => {
    try {
      const path = await openFolderDialog({
        title: FOLDER_DIALOG_TITLE,
        defaultPath: outputDir || undefined,
        canCreateDirectories: true,
      });
      if (!path) return;
      if (await saveOutputDir(path)) showToast("Dossier de destination enregistré", "success");
      else showToast(OUTPUT_DIR_NOT_REMEMBERED, "error");
    } catch (e) {
      logger.error("Erreur lors du choix du dossier:", e);
      showToast("Erreur lors du choix du dossier", "error");
    }
  }, [outputDir, saveOutputDir, showToast]);

  const changeBurnInStyle = useCallback(
    (style: BurnInStyle) => {
      saveBurnInStyle(style).catch((e: unknown) => {
        logger.error("Impossible d'enregistrer l'apparence des sous-titres:", e);
        showToast("L’apparence est appliquée, mais n’a pas pu être enregistrée", "error");
      });
    },
    [saveBurnInStyle, showToast],
  );

  const openFolder = useCallback(async () => {
    if (!outputDir) return;
    try {
      await openPath(outputDir);
    } catch (e) {
      logger.error("Impossible d'ouvrir le dossier:", e);
      showToast("Impossible d'ouvrir le dossier", "error");
    }
  }, [outputDir, showToast]);

  const { status, file } = state;
  const startConditions = {
    settingsReady,
    apiKey,
    keyRequired,
    localMissing: service?.local_missing ?? null,
    outputDir,
    status,
    ...options,
  };
  // The core takes each server's key itself; the chat key goes along with
  // the server it was read for, so that it reaches no other.
  const keys = {
    keyRequired,
    ...(service && { apiKeyServer: service.base_url }),
  };

  // The button pressed to start goes away with the panel holding it: focus
  // goes where the run is told (its progress, then its outcome), and back
  // to the start button after a cancel, so nobody is left on the page body.
  const progressHeading = useRef<HTMLHeadingElement>(null);
  const resultsHeading = useRef<HTMLHeadingElement>(null);
  const errorHeading = useRef<HTMLHeadingElement>(null);
  const startButton = useRef<HTMLButtonElement>(null);
  const previousStatus = useRef(status);
  useEffect(() => {
    const before = previousStatus.current;
    previousStatus.current = status;
    if (before === status) return;
    if (status === "processing") progressHeading.current?.focus();
    else if (before !== "processing") return;
    else if (status === "done") resultsHeading.current?.focus();
    else if (status === "error") errorHeading.current?.focus();
    else if (status === "idle") startButton.current?.focus();
  }, [status]);

  // The batch panel's heading follows the batch: shown, started, ended.
  const batchHeading = useRef<HTMLHeadingElement | null>(null);
  // The panel's first showing waits for its code: the heading takes the focus
  // when it appears.
  const focusBatchHeading = useRef(false);
  const batchHeadingRef = useCallback((heading: HTMLHeadingElement | null) => {
    batchHeading.current = heading;
    if (heading && focusBatchHeading.current) {
      focusBatchHeading.current = false;
      heading.focus();
    }
  }, []);
  const batchPhase = batch.state.phase;
  const previousPhase = useRef(batchPhase);
  useEffect(() => {
    const before = previousPhase.current;
    previousPhase.current = batchPhase;
    if (before === batchPhase) return;
    focusBatchHeading.current = false;
    if (batchPhase === "none") return;
    // A list dropped while a dialog is open leaves the focus in the dialog.
    const active = document.activeElement;
    const onScreen = !active || active === document.body || active.closest(".main-screen");
    if (batchPhase !== "editing" || onScreen) {
      if (batchHeading.current) batchHeading.current.focus();
      else focusBatchHeading.current = true;
    }
  }, [batchPhase]);
  const batchRows = batch.state.rows;
  const batchChecking = batchRows.some((r) => r.status === "checking");
  const batchHint =
    startHint(startConditions) ??
    (batchReady(batchRows) || batchChecking ? null : "Aucune vidéo à traduire dans la liste");

  return (
    <div className="main-screen">
      <div className="main-screen__discs" aria-hidden="true">
        <span className="main-screen__disc main-screen__disc--one" />
        <span className="main-screen__disc main-screen__disc--two" />
      </div>
      <div className="main-screen__column">
        <FloatingBadge />

        <section className="work-section">
          {batchPhase !== "none" && (
            <Suspense fallback={null}>
              <BatchPanel
                batch={batch.state}
                options={options}
                outputDir={outputDir}
                canStart={canStart({ ...startConditions, status: "idle" }) && batchReady(batchRows)}
                hint={batchHint}
                onOptionChange={(option, on) => onOptionsChange({ [option]: on })}
                onChooseFolder={() => void chooseFolder()}
                onStart={() => void batch.start(apiKey, outputDir, options, keys, burnInStyle)}
                onAddVideos={() => void batch.chooseMore()}
                // The pressed button goes with its row: the heading takes the focus.
                onRemoveVideo={(path) =>
                  void batch.removeVideo(path).then(() => batchHeading.current?.focus())
                }
                onCancel={() => void batch.cancel()}
                onOpenFolder={() => void openFolder()}
                onReset={batch.reset}
                headingRef={batchHeadingRef}
              />
            </Suspense>
          )}
          {batchPhase === "none" && status === "idle" && !file && (
            <DropZone isDragActive={state.isDragActive} onSelect={() => void handleSelectFile()} />
          )}
          {batchPhase === "none" && status === "idle" && file && (
            <VideoPanel
              file={file}
              fileName={state.fileName}
              options={options}
              outputDir={outputDir}
              canStart={state.subtitles ? canStartBurn(startConditions) : canStart(startConditions)}
              hint={state.subtitles ? burnHint(startConditions) : startHint(startConditions)}
              subtitles={state.subtitles}
              burnInStyle={burnInStyle}
              onBurnInStyleChange={changeBurnInStyle}
              onChooseSubtitles={() => void chooseSubtitles()}
              onRemoveSubtitles={removeSubtitles}
              onRemove={reset}
              onOptionChange={(option, on) => onOptionsChange({ [option]: on })}
              onChooseFolder={() => void chooseFolder()}
              onStart={() =>
                void (state.subtitles
                  ? burnSubtitles(outputDir, options, burnInStyle)
                  : processVideo(apiKey, outputDir, options, keys, burnInStyle))
              }
              startRef={startButton}
            />
          )}
          {batchPhase === "none" && status === "processing" && (
            <ProgressPanel
              progress={state.progress}
              message={state.progressMessage}
              onCancel={() => void cancelRun()}
              headingRef={progressHeading}
            />
          )}
          {batchPhase === "none" && status === "done" && state.result && (
            <ResultsPanel
              rows={resultRows(state.result)}
              onOpenFolder={() => void openFolder()}
              onAnother={reset}
              headingRef={resultsHeading}
            />
          )}
          {batchPhase === "none" && state.errorMsg !== "" && (
            <ErrorPanel message={state.errorMsg} onRetry={reset} headingRef={errorHeading} />
          )}
        </section>

        <InfoColumn hasApiKey={apiKey !== ""} keyRequired={keyRequired} service={service} />
      </div>
    </div>
  );
}
