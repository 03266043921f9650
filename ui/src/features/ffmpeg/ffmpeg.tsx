// FFmpeg readiness for the whole window.
//
//   useFfmpeg(): {
//     ffmpegReady: boolean;            // selects the main screen
//     installing: boolean;             // a check or installation is under way
//     ffmpegError: string | null;      // "Installation échouée: …"
//     ffmpegSource: "system" | "app" | null;
//     canUninstallFFmpeg: boolean;
//     initFFmpeg(): Promise<void>;     // never rejects; the outcome lands in the fields
//     uninstallFFmpeg(): Promise<void>; // rejects with the core's refusal
//   }
//
// The preparation runs once when the shell starts. Callers that ask while one
// is pending share it: one status query and at most one installation.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import * as bridge from "../../lib/bridge";
import { errorText, type FFmpegStatus } from "../../lib/bridge";
import { logger } from "../../lib/logger";

export interface FfmpegState {
  ffmpegReady: boolean;
  installing: boolean;
  ffmpegError: string | null;
  ffmpegSource: FFmpegStatus["source"];
  canUninstallFFmpeg: boolean;
}

export interface FfmpegApi extends FfmpegState {
  initFFmpeg: () => Promise<void>;
  uninstallFFmpeg: () => Promise<void>;
}

// The check starts as soon as the provider mounts, so its screen is what the
// very first frame shows: starting with `installing` off flashed "FFmpeg
// requis" and its install button for a frame at every launch.
const INITIAL: FfmpegState = {
  ffmpegReady: false,
  installing: true,
  ffmpegError: null,
  ffmpegSource: null,
  canUninstallFFmpeg: false,
};

// The page-wide slot of the pending preparation.
let pendingPreparation: Promise<FFmpegStatus> | null = null;

async function prepareFfmpeg(): Promise<FFmpegStatus> {
  const status = await bridge.getFfmpegStatus();
  return status.installed ? status : bridge.installFfmpeg();
}

const FfmpegContext = createContext<FfmpegApi | null>(null);

export function FfmpegProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<FfmpegState>(INITIAL);
  const mounted = useRef(true);
  const update = useCallback((change: (s: FfmpegState) => FfmpegState) => {
    if (mounted.current) setState(change);
  }, []);

  const initFFmpeg = useCallback(async () => {
    update((s) => ({ ...s, ffmpegError: null, installing: true }));
    const task = (pendingPreparation ??= prepareFfmpeg());
    try {
      const status = await task;
      update((s) => ({
        ...s,
        ffmpegReady: status.installed,
        ffmpegSource: status.source,
        canUninstallFFmpeg: status.can_uninstall,
      }));
    } catch (e) {
      update((s) => ({ ...s, ffmpegError: `Installation échouée: ${errorText(e)}` }));
      logger.error("FFmpeg installation error:", e);
    } finally {
      update((s) => ({ ...s, installing: false }));
      if (pendingPreparation === task) pendingPreparation = null;
    }
  }, [update]);

  const uninstallFFmpeg = useCallback(async () => {
    await bridge.uninstallFfmpeg();
    update((s) => ({ ...s, ffmpegReady: false, ffmpegSource: null, canUninstallFFmpeg: false }));
  }, [update]);

  useEffect(() => {
    mounted.current = true;
    void initFFmpeg();
    return () => {
      mounted.current = false;
    };
  }, [initFFmpeg]);

  const value = useMemo(
    () => ({ ...state, initFFmpeg, uninstallFFmpeg }),
    [state, initFFmpeg, uninstallFFmpeg],
  );
  return <FfmpegContext.Provider value={value}>{children}</FfmpegContext.Provider>;
}

export function useFfmpeg(): FfmpegApi {
  const value = useContext(FfmpegContext);
  if (!value) throw new Error("useFfmpeg needs an FfmpegProvider");
  return value;
}
