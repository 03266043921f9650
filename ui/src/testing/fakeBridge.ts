// A stand-in for the native window.__VOXADEO__, for tests.
//
//   const bridge = installFakeBridge();          // in beforeEach; replaces window.__VOXADEO__
//   bridge.answer("get_api_key", "sk-1");        // every later call answers this value
//   bridge.answer("validate_api_key", (args) => args.apiKey === "good");
//   bridge.fail("install_ffmpeg", "no network"); // every later call is refused with this text
//   bridge.fail("validate_video_file", (args) => (args.videoPath === "/v/a.txt" ? "Refusé" : null));
//                                                // refused when the function gives a text; otherwise
//                                                // the call goes on to the default answer
//   const pending = bridge.defer("process_video"); // the NEXT call waits...
//   pending.resolve({ srt_path: "/o/a.srt" });   // ...until the test answers it (or pending.reject("x"))
//   bridge.emit("processing-stage", { stage: "transcribing", progress: 30, message: "…" });
//   bridge.emit("processing-stage", { stage: "video_finished", progress: 100, message: "",
//                                     videoPath: "/v/a.mp4", result: { videoPath: "/v/a.mp4", status: "done", … } });
//                                                // a batch's events name their video (process_batch,
//                                                // add_to_batch and remove_from_batch are scripted by the test)
//   bridge.calls("process_video")                // → [{ cmd, args }, …] in call order
//   bridge.files["settings.json"]                // the saved content of a store file
//   bridge.serviceSettings                       // the service choice set_service_settings saved
//   bridge.localMissing                          // what "Sur cet ordinateur" lacks (null: nothing)
//
// Deferred answers come first (one per call, oldest first), then the scripted
// answer, then the defaults: the settings store is emulated in memory (load,
// get, set, has, delete, save: saving copies the content into `files`), and
// the core answers as a fresh installation would (FFmpeg found on the system,
// no stored key, no update published, the built-in service: get_service_info
// describes whatever set_service_settings last saved, as the core does, with
// a key required unless the chat server is on 127.0.0.1 or localhost; no
// server answers a model list; no local model). Anything else is refused with
// "<cmd> is not scripted".
//
// The real bindings of src/lib/bridge.ts run on top of it, so tests see the
// exact command names and argument keys the native side receives.

import { act } from "@testing-library/react";
import type {
  EventHandler,
  NativeBridge,
  ServiceInfo,
  ServiceSettings,
  UnlistenFn,
} from "../lib/bridge";

export type Args = Record<string, unknown>;
// A value to answer, or a function of the call's arguments that gives it.
export type Responder = unknown;

export interface Call {
  cmd: string;
  args: Args;
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value?: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve: (v?: T) => resolve(v as T), reject };
}

export const BUILTIN_SETTINGS: ServiceSettings = {
  baseUrl: "https://api.kairo.voxadeo.com/v1",
  textModel: "voxa-text",
  transcriptionUrl: null,
  audioModel: "voxa-audio",
  maxUploadMb: null,
};

// get_service_info's answer for saved settings, the way the core derives it.
export function serviceInfoFor(
  s: ServiceSettings,
  localMissing: string | null = null,
): ServiceInfo {
  const transcription = s.transcriptionUrl ?? s.baseUrl;
  const host = new URL(s.baseUrl).hostname;
  const thisComputer = s.mode === "thisComputer";
  return {
    base_url: s.baseUrl,
    host,
    operator: null,
    transcription_base_url: transcription,
    transcription_host: new URL(transcription).hostname,
    text_model: s.textModel,
    audio_model: s.audioModel,
    key_required: !thisComputer && !["127.0.0.1", "localhost"].includes(host),
    this_computer: thisComputer,
    local_missing: thisComputer ? localMissing : null,
  };
}

type Script =
  | { kind: "value"; responder: Responder }
  | { kind: "failure"; text: string | ((args: Args) => string | null) };

const DEFAULT_ANSWERS: Record<string, unknown> = {
  get_ffmpeg_status: { installed: true, source: "system", can_uninstall: false },
  install_ffmpeg: { installed: true, source: "app", can_uninstall: true },
  uninstall_ffmpeg: null,
  get_api_key: null,
  set_api_key: null,
  delete_api_key: null,
  validate_api_key: true,
  validate_video_file: null,
  cleanup_output_dir: { deleted_files: 0, deleted_dirs: 0, bytes_freed: 0 },
  log_folder: "/home/ana/.local/state/com.voxadeo.app/logs",
  list_service_models: { models: null },
  // No model downloaded, none of the user's, none chosen.
  list_models: { models: [], chosen: { speech: null, translation: null } },
  "shell:app.version": "1.4.0",
  "shell:updater.check": null,
  "shell:process.restart": null,
  "shell:opener.open_path": null,
  "shell:dialog.open": null,
};

export class FakeBridge implements NativeBridge {
  // Saved store files by path; a test may preset them before the app loads.
  files: Record<string, Record<string, unknown>> = {};
  readonly log: Call[] = [];
  serviceSettings: ServiceSettings = { ...BUILTIN_SETTINGS };
  // What "Sur cet ordinateur" lacks, as get_local_engines_state says; null: nothing.
  localMissing: string | null = null;

  private scripts = new Map<string, Script>();
  // Only the promise is read back: the test holds the deferred to settle it.
  private pending = new Map<string, Pick<Deferred, "promise">[]>();
  private handlers = new Map<number, { event: string; handler: EventHandler<unknown> }>();
  private nextHandler = 1;
  private stores = new Map<number, { path: string; data: Record<string, unknown> }>();
  private nextRid = 1;

  answer(cmd: string, responder: Responder): this {
    this.scripts.set(cmd, { kind: "value", responder });
    return this;
  }

  fail(cmd: string, text: string | ((args: Args) => string | null)): this {
    this.scripts.set(cmd, { kind: "failure", text });
    return this;
  }

  defer<T = unknown>(cmd: string): Deferred<T> {
    const d = deferred<T>();
    const queue = this.pending.get(cmd) ?? [];
    queue.push(d);
    this.pending.set(cmd, queue);
    return d;
  }

  calls(cmd?: string): Call[] {
    return cmd === undefined ? [...this.log] : this.log.filter((c) => c.cmd === cmd);
  }

  listenerCount(event: string): number {
    return [...this.handlers.values()].filter((h) => h.event === event).length;
  }

  // Delivers an event to every listener of it, inside act().
  emit(event: string, payload: unknown): void {
    act(() => {
      for (const [id, h] of [...this.handlers]) {
        if (h.event === event) h.handler({ event, id, payload });
      }
    });
  }

  invoke(cmd: string, args: Args = {}): Promise<unknown> {
    this.log.push({ cmd, args });
    const queue = this.pending.get(cmd);
    if (queue && queue.length > 0) return queue.shift()!.promise;
    const script = this.scripts.get(cmd);
    if (script?.kind === "failure") {
      const text = typeof script.text === "function" ? script.text(args) : script.text;
      if (text !== null) return Promise.reject(text);
    }
    if (script?.kind === "value") {
      try {
        const r = script.responder;
        return Promise.resolve(typeof r === "function" ? (r as (a: Args) => unknown)(args) : r);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (cmd.startsWith("shell:store.")) return this.store(cmd.slice("shell:store.".length), args);
    if (cmd === "get_service_settings") return Promise.resolve({ ...this.serviceSettings });
    if (cmd === "get_service_info")
      return Promise.resolve(serviceInfoFor(this.serviceSettings, this.localMissing));
    if (cmd === "get_local_engines_state") return Promise.resolve({ missing: this.localMissing });
    if (cmd === "set_service_settings") {
      const given = args.settings as ServiceSettings;
      const trim = (url: string) => url.replace(/\/+$/, "");
      this.serviceSettings = {
        ...given,
        baseUrl: trim(given.baseUrl),
        transcriptionUrl: given.transcriptionUrl ? trim(given.transcriptionUrl) : null,
      };
      return Promise.resolve({ ...this.serviceSettings });
    }
    if (cmd in DEFAULT_ANSWERS) return Promise.resolve(structuredClone(DEFAULT_ANSWERS[cmd]));
    return Promise.reject(`${cmd} is not scripted`);
  }

  listen(event: string, handler: EventHandler<unknown>): Promise<UnlistenFn> {
    this.log.push({ cmd: "shell:event.listen", args: { event } });
    const id = this.nextHandler++;
    this.handlers.set(id, { event, handler });
    return Promise.resolve(() => {
      this.handlers.delete(id);
    });
  }

  private store(operation: string, args: Args): Promise<unknown> {
    if (operation === "load") {
      const path = String(args.path);
      for (const [rid, s] of this.stores) if (s.path === path) return Promise.resolve(rid);
      const rid = this.nextRid++;
      this.stores.set(rid, { path, data: structuredClone(this.files[path] ?? {}) });
      return Promise.resolve(rid);
    }
    const s = this.stores.get(Number(args.rid));
    if (!s) return Promise.reject(`Store not found: resource id ${String(args.rid)}`);
    const key = String(args.key);
    switch (operation) {
      case "get":
        return Promise.resolve(key in s.data ? structuredClone(s.data[key]) : null);
      case "has":
        return Promise.resolve(key in s.data);
      case "set":
        s.data[key] = structuredClone(args.value ?? null);
        return Promise.resolve(null);
      case "delete": {
        const had = key in s.data;
        delete s.data[key];
        return Promise.resolve(had);
      }
      case "save":
        this.files[s.path] = structuredClone(s.data);
        return Promise.resolve(null);
      default:
        return Promise.reject(`store.${operation} is not available in this build`);
    }
  }
}

// Replaces window.__VOXADEO__ with a fresh fake for the current test.
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  window.__VOXADEO__ = fake;
  return fake;
}
