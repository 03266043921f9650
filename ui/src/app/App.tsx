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
import { ErrorBoundary } from "./ErrorBoundary";
import { Header } from "./Header";

// Not on the first screen: its code is fetched the first time it opens.
const SettingsDialog = lazy(() =>
  import("./settings-dialog/SettingsDialog").then((m) => ({ default: m.SettingsDialog })),
);

type OutputOptions = Pick<
  MainScreenProps,
  "generateSrt" | "generateVtt" | "generateBurned" | "generateTrack"
>;

// Outputs are not remembered: every launch starts with the burned-in video only.
const DEFAULT_OUTPUTS: OutputOptions = {
  generateSrt: false,
  generateVtt: false,
  generateBurned: true,
  generateTrack: false,
};

function Frame() {
  const { ffmpegReady } = useFfmpeg();
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Once opened the dialog stays mounted: what it holds outlives a close.
  const [settingsMounted, setSettingsMounted] = useState(false);
  const [outputs, setOutputs] = useState<OutputOptions>(DEFAULT_OUTPUTS);
  const [mainShown, setMainShown] = useState(false);
  const {
    apiKey,
    outputDir,
    settingsReady,
    saveOutputDir,
    service,
    keyRequired,
    transcriptionKey,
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
        <MainScreen
          {...outputs}
          onOptionsChange={onOptionsChange}
          apiKey={apiKey}
          outputDir={outputDir}
          settingsReady={settingsReady}
          saveOutputDir={saveOutputDir}
          service={service}
          keyRequired={keyRequired}
          transcriptionKey={transcriptionKey}
        />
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
                <Frame />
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
