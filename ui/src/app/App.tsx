// The root of the window: the start-up state holders, then the FFmpeg screen
// until FFmpeg is ready and the main screen after it.
import { lazy, Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { MainScreen, type MainScreenProps } from "../features/main/MainScreen";
import { RunProvider, useRun } from "../features/main/useRun";
import { ConfirmDialog, ConfirmProvider } from "../components/confirm";
import { Toast, ToastProvider } from "../components/toast";
import { FfmpegProvider, useFfmpeg } from "../features/ffmpeg/ffmpeg";
import { FfmpegScreen } from "../features/ffmpeg/FfmpegScreen";
import { SettingsProvider, useSettings } from "../features/settings/settings";
import { UpdatesProvider } from "../features/updates/updates";
import { ReviewProvider, useReview } from "../features/review/review";
import { ErrorBoundary } from "./ErrorBoundary";
import { Header } from "./Header";

// Not on the first screen: its code is fetched the first time it opens.
const SettingsDialog = lazy(() =>
  import("./settings-dialog/SettingsDialog").then((m) => ({ default: m.SettingsDialog })),
);
// Most runs never pause for a review: its editor is fetched when one does.
const ReviewEditor = lazy(() => import("../features/review/ReviewEditor"));

type OutputOptions = Pick<
  MainScreenProps,
  "generateSrt" | "generateVtt" | "generateBurned" | "generateTrack" | "reviewBeforeBurn"
>;

// Outputs are not remembered: every launch starts with the burned-in video only.
const DEFAULT_OUTPUTS: OutputOptions = {
  generateSrt: false,
  generateVtt: false,
  generateBurned: true,
  generateTrack: false,
  reviewBeforeBurn: false,
};

function Frame() {
  const { ffmpegReady } = useFfmpeg();
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Once opened the dialog stays mounted: what it holds outlives a close.
  const [settingsMounted, setSettingsMounted] = useState(false);
  const [outputs, setOutputs] = useState<OutputOptions>(DEFAULT_OUTPUTS);
  const [mainShown, setMainShown] = useState(false);
  const review = useReview();
  const { cancelRun, batch } = useRun();
  const {
    apiKey,
    outputDir,
    settingsReady,
    saveOutputDir,
    service,
    keyRequired,
    burnInStyle,
    saveBurnInStyle,
  } = useSettings();

  // Settled while drawing, so the first frame is already right.
  if (ffmpegReady && !mainShown) setMainShown(true);
  if (!ffmpegReady && settingsOpen) setSettingsOpen(false);
  if (settingsOpen && !settingsMounted) setSettingsMounted(true);

  const onOptionsChange = useCallback(
    (next: Partial<OutputOptions>) => setOutputs((o) => ({ ...o, ...next })),
    [],
  );
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const current = review.current;
  const batchRunning = batch.state.phase === "running";

  if (!ffmpegReady) {
    return (
      <>
        <FfmpegScreen />
        {/* After an uninstall the window comes back here; its toast is seen here too. */}
        {mainShown && <Toast />}
      </>
    );
  }
  return (
    <div className="app-frame">
      <Header onOpenSettings={() => setSettingsOpen(true)} />
      <main className="app-content">
        {current && (
          <Suspense fallback={null}>
            <ReviewEditor
              key={current.reviewId}
              reviewId={current.reviewId}
              waitingAfter={review.waitingAfter}
              onContinue={(french) => review.goOn(current.reviewId, french)}
              // A single run is cancelled as from its progress panel; in a
              // batch, only the video under review.
              onCancel={() => void (batchRunning ? review.giveUp(current.reviewId) : cancelRun())}
            />
          </Suspense>
        )}
        {/* Kept while the editor shows, so that the run's screen is as it was. */}
        <div hidden={current !== null}>
          <MainScreen
            {...outputs}
            onOptionsChange={onOptionsChange}
            apiKey={apiKey}
            outputDir={outputDir}
            settingsReady={settingsReady}
            saveOutputDir={saveOutputDir}
            service={service}
            keyRequired={keyRequired}
            burnInStyle={burnInStyle}
            saveBurnInStyle={saveBurnInStyle}
          />
        </div>
      </main>
      {settingsMounted && (
        <Suspense fallback={null}>
          <SettingsDialog isOpen={settingsOpen} onClose={closeSettings} />
        </Suspense>
      )}
      <Toast />
      <ConfirmDialog />
    </div>
  );
}

// A review waits only while its run or batch is in progress.
function ReviewAwareOfRun({ children }: { children: ReactNode }) {
  const { state, batch } = useRun();
  const active = state.status === "processing" || batch.state.phase === "running";
  return <ReviewProvider active={active}>{children}</ReviewProvider>;
}

// The update question must know whether a video is being translated.
function UpdatesAwareOfRun({ children }: { children: ReactNode }) {
  const { state, batch } = useRun();
  const processing = useRef(false);
  const batchRunning = batch.state.phase === "running";
  useEffect(() => {
    processing.current = state.status === "processing" || batchRunning;
  }, [state.status, batchRunning]);
  const runInProgress = useCallback(() => processing.current, []);
  return <UpdatesProvider runInProgress={runInProgress}>{children}</UpdatesProvider>;
}

export function Shell() {
  return (
    <ToastProvider>
      <ConfirmProvider>
        <SettingsProvider>
          <FfmpegProvider>
            {/* Above the screen choice: a video dropped on the FFmpeg screen is kept. */}
            <RunProvider>
              <UpdatesAwareOfRun>
                <ReviewAwareOfRun>
                  <Frame />
                </ReviewAwareOfRun>
              </UpdatesAwareOfRun>
            </RunProvider>
          </FfmpegProvider>
        </SettingsProvider>
      </ConfirmProvider>
    </ToastProvider>
  );
}

export function App() {
  return (
    <ErrorBoundary>
      <Shell />
    </ErrorBoundary>
  );
}
