// The only module that talks to the native side. Everything the page asks of
// the system goes through invoke(); failures arrive as plain strings.

type Handler<T> = (event: { event: string; id: number; payload: T }) => void;
export type UnlistenFn = () => void;

interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: Handler<unknown>): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __VOXADEO__?: NativeBridge;
  }
}

function native(): NativeBridge {
  const bridge = window.__VOXADEO__;
  if (!bridge) throw new Error("Pont natif indisponible");
  return bridge;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return native().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T>(event: string, handler: Handler<T>): Promise<UnlistenFn> {
  try {
    return native().listen(event, handler as Handler<unknown>);
  } catch (e) {
    return Promise.reject(e);
  }
}

export interface FFmpegStatus {
  installed: boolean;
  source: string | null;
  can_uninstall: boolean;
}

export const getFfmpegStatus = (): Promise<FFmpegStatus> => invoke<FFmpegStatus>("get_ffmpeg_status");

// Text of a failure: refusals from the core are strings already.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
