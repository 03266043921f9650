// The only module that talks to the native side (window.__VOXADEO__).
// Everything the page asks of the system goes through invoke(): core commands
// by name, the shell's built-in services as "shell:<service>.<operation>".
// Refusals arrive as plain strings and are passed on unchanged.
//
// Tests: ui/src/testing/fakeBridge.ts installs a fake window.__VOXADEO__ that
// records every call and answers as scripted, so these bindings (argument
// keys included) run unchanged under test.

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

export interface NativeBridge {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: EventHandler<unknown>) => Promise<UnlistenFn>;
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

export function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  try {
    return native().listen(event, handler as EventHandler<unknown>);
  } catch (e) {
    return Promise.reject(e);
  }
}

// ---------------------------------------------------------------------------
// Failures

// The text of a failure: a front-end error's message, a refusal's own text.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

// The plain text conversion: "Error: <message>" for a front-end error, the
// refusal's text otherwise.
export function errorString(e: unknown): string {
  return String(e);
}

// ---------------------------------------------------------------------------
// Core commands

export interface FFmpegStatus {
  installed: boolean;
  source: "system" | "app" | null;
  can_uninstall: boolean;
}

export interface CleanupOutputResult {
  deleted_files: number;
  deleted_dirs: number;
  bytes_freed: number;
}

export interface ProcessVideoResult {
  video_path?: string | null;
  srt_path?: string | null;
  vtt_path?: string | null;
  // Present only when the video with a subtitle track was asked for.
  track_path?: string | null;
}

// The burned subtitles' look; the default is the original one, which a run
// then asks for without naming it.
export type SubtitleSize = "small" | "medium" | "large";
export type SubtitlePosition = "bottom" | "top";
export type SubtitleBackground = "outline" | "box";
export interface BurnInStyle {
  size: SubtitleSize;
  position: SubtitlePosition;
  background: SubtitleBackground;
}
export const DEFAULT_BURN_IN_STYLE: Readonly<BurnInStyle> = {
  size: "medium",
  position: "bottom",
  background: "outline",
};
export const isDefaultBurnInStyle = (style: BurnInStyle | undefined): boolean =>
  !style ||
  (style.size === DEFAULT_BURN_IN_STYLE.size &&
    style.position === DEFAULT_BURN_IN_STYLE.position &&
    style.background === DEFAULT_BURN_IN_STYLE.background);
const styleArgument = (style: BurnInStyle | undefined): Record<string, unknown> =>
  style && !isDefaultBurnInStyle(style)
    ? { burnInStyle: { size: style.size, position: style.position, background: style.background } }
    : {};

export interface ProcessVideoRequest {
  videoPath: string;
  outputDir: string;
  // "" for a chat server that needs no key.
  apiKey: string;
  // Left out, the core takes the chat key for a transcription server on the
  // same host, else the key stored for the transcription server's host.
  transcriptionApiKey?: string;
  // The chat server `apiKey` was read for: should the settings have changed
  // since, the core sends it nowhere and takes the new server's own key.
  apiKeyServer?: string;
  generateSrt: boolean;
  generateVtt: boolean;
  generateBurned: boolean;
  generateTrack?: boolean;
  burnInStyle?: BurnInStyle;
  // Stop once the subtitle files are written, for the French to be read and
  // corrected before the burn-in and the track.
  reviewBeforeBurn?: boolean;
}

// One video of a batch as the core reports it: its outputs when "done", the
// run's failure text when "failed" ("Processing cancelled" when "cancelled").
export type BatchVideoStatus = "done" | "failed" | "cancelled";
export interface BatchVideo extends ProcessVideoResult {
  videoPath: string;
  status: BatchVideoStatus;
  error?: string | null;
}

// The whole batch's answer, videos in the order they were queued.
export interface BatchResult {
  videos: BatchVideo[];
  succeeded: number;
  failed: number;
  cancelled: number;
}

export interface ProcessBatchRequest extends Omit<ProcessVideoRequest, "videoPath"> {
  videoPaths: string[];
}

// What the core really calls, environment and command-line overrides included.
export interface ServiceInfo {
  base_url: string;
  host: string;
  // The domain of the service's operator, when the core knows it.
  operator: string | null;
  // Equal to the chat server's when no separate transcription server is set.
  transcription_base_url: string;
  transcription_host: string;
  text_model: string;
  audio_model: string;
  // False for a chat server on a loopback address: a run may start without a key.
  key_required: boolean;
  // "Sur cet ordinateur": the engines of this computer, no key.
  this_computer?: boolean;
  // What such a run still lacks (engines, a model), in French; null when nothing.
  local_missing?: string | null;
}

// The saved service choice (the settings file only, without the overrides).
export interface ServiceSettings {
  // "thisComputer": the engines of this computer; the addresses are kept for later.
  mode?: "servers" | "thisComputer";
  baseUrl: string;
  textModel: string;
  // null: the chat server transcribes as well.
  transcriptionUrl: string | null;
  audioModel: string;
  // null: the built-in upload limit.
  maxUploadMb: number | null;
  // Absent or null: the chosen servers' default (grouped on this computer only).
  groupedRequests?: boolean | null;
}

// null: the server answers no model list, which a transcription server may lack.
export interface ServiceModels {
  models: string[] | null;
}

// Which server's key a key command acts on; "builtin": the built-in
// service's, whatever the chosen servers.
export type KeyServer = "chat" | "transcription" | "builtin";

export const getFfmpegStatus = (): Promise<FFmpegStatus> =>
  invoke<FFmpegStatus>("get_ffmpeg_status");
export const installFfmpeg = (): Promise<FFmpegStatus> => invoke<FFmpegStatus>("install_ffmpeg");
export const uninstallFfmpeg = (): Promise<void> =>
  invoke<null>("uninstall_ffmpeg").then(() => undefined);

// The chat server's key unless told otherwise; the argument is sent only for
// the transcription server, so the chat server's calls stay as they always were.
const keyServer = (server: KeyServer): Record<string, unknown> =>
  server === "chat" ? {} : { server };

export const getApiKey = (server: KeyServer = "chat"): Promise<string | null> =>
  invoke<string | null>("get_api_key", keyServer(server));
export const setApiKey = (apiKey: string, server: KeyServer = "chat"): Promise<void> =>
  invoke<null>("set_api_key", { apiKey, ...keyServer(server) }).then(() => undefined);
export const deleteApiKey = (server: KeyServer = "chat"): Promise<void> =>
  invoke<null>("delete_api_key", keyServer(server)).then(() => undefined);
export const validateApiKey = (apiKey: string): Promise<boolean> =>
  invoke<boolean>("validate_api_key", { apiKey });

export const validateVideoFile = (videoPath: string): Promise<void> =>
  invoke<null>("validate_video_file", { videoPath }).then(() => undefined);
// The folder of the log files, to open for a person sending a report.
export const getLogFolder = (): Promise<string> => invoke<string>("log_folder");

export const cleanupOutputDir = (): Promise<CleanupOutputResult> =>
  invoke<CleanupOutputResult>("cleanup_output_dir");

export function processVideo(request: ProcessVideoRequest): Promise<ProcessVideoResult> {
  return invoke<ProcessVideoResult>("process_video", {
    videoPath: request.videoPath,
    outputDir: request.outputDir,
    apiKey: request.apiKey,
    ...(request.transcriptionApiKey !== undefined && {
      transcriptionApiKey: request.transcriptionApiKey,
    }),
    ...(request.apiKeyServer !== undefined && { apiKeyServer: request.apiKeyServer }),
    generateSrt: request.generateSrt,
    generateVtt: request.generateVtt,
    enableBurnIn: request.generateBurned,
    // Sent only when asked for: a run without it is the same call as ever.
    ...(request.generateTrack ? { generateSubtitleTrack: true } : {}),
    ...styleArgument(request.burnInStyle),
    ...(request.reviewBeforeBurn ? { reviewBeforeBurnIn: true } : {}),
  });
}

// Every video through the same pipeline as process_video; answers once the
// whole batch has ended. Refused (in French) when a run or a batch is already
// under way.
export function processBatch(request: ProcessBatchRequest): Promise<BatchResult> {
  return invoke<BatchResult>("process_batch", {
    videoPaths: [...request.videoPaths],
    outputDir: request.outputDir,
    apiKey: request.apiKey,
    ...(request.transcriptionApiKey !== undefined && {
      transcriptionApiKey: request.transcriptionApiKey,
    }),
    ...(request.apiKeyServer !== undefined && { apiKeyServer: request.apiKeyServer }),
    generateSrt: request.generateSrt,
    generateVtt: request.generateVtt,
    enableBurnIn: request.generateBurned,
    ...(request.generateTrack ? { generateSubtitleTrack: true } : {}),
    ...styleArgument(request.burnInStyle),
    ...(request.reviewBeforeBurn ? { reviewBeforeBurnIn: true } : {}),
  });
}

// One cue of a SubRip file, times in seconds.
export interface SubtitleCue {
  start: number;
  end: number;
  text: string;
}

// The cues of a SubRip file; refused in French with the line where it breaks.
export const readSubtitles = (subtitlesPath: string): Promise<SubtitleCue[]> =>
  invoke<{ cues?: unknown }>("read_subtitles", { subtitlesPath }).then((answer) =>
    Array.isArray(answer?.cues) ? (answer.cues as SubtitleCue[]) : [],
  );

export interface BurnInPreviewRequest {
  videoPath: string;
  // Without it, a sample cue at the video's middle.
  subtitlesPath?: string;
  atSeconds?: number;
  style: BurnInStyle;
}

// The one kind of address a preview may carry: a JPEG held in the address
// itself, nothing fetched.
const PREVIEW_PREFIX = "data:image/jpeg;base64,";

// One frame with the subtitles drawn by the burn-in's own filter chain.
export const previewBurnIn = (
  request: BurnInPreviewRequest,
): Promise<{ image: string; atSeconds: number }> =>
  invoke<{ image?: unknown; atSeconds?: unknown }>("preview_burn_in", {
    videoPath: request.videoPath,
    ...(request.subtitlesPath !== undefined && { subtitlesPath: request.subtitlesPath }),
    ...(request.atSeconds !== undefined && { atSeconds: request.atSeconds }),
    burnInStyle: { ...request.style },
  }).then((answer) => {
    const image = answer?.image;
    if (typeof image !== "string" || !image.startsWith(PREVIEW_PREFIX))
      throw new Error("Aperçu illisible");
    return { image, atSeconds: typeof answer.atSeconds === "number" ? answer.atSeconds : 0 };
  });

export interface BurnSubtitlesRequest {
  videoPath: string;
  subtitlesPath: string;
  outputDir: string;
  generateBurned: boolean;
  generateTrack: boolean;
  burnInStyle?: BurnInStyle;
}

// A SubRip file the user already has, burned in and/or as a track: no
// service, no key. Cancelled with cancelProcessing like a run.
export const burnExistingSubtitles = (request: BurnSubtitlesRequest): Promise<ProcessVideoResult> =>
  invoke<ProcessVideoResult>("burn_existing_subtitles", {
    videoPath: request.videoPath,
    subtitlesPath: request.subtitlesPath,
    outputDir: request.outputDir,
    enableBurnIn: request.generateBurned,
    ...(request.generateTrack ? { generateSubtitleTrack: true } : {}),
    ...styleArgument(request.burnInStyle),
  });

// Appends videos to the batch under way; answers the ones really added.
export const addToBatch = (videoPaths: string[]): Promise<string[]> =>
  invoke<{ added?: unknown }>("add_to_batch", { videoPaths: [...videoPaths] }).then((answer) =>
    Array.isArray(answer?.added)
      ? answer.added.filter((p): p is string => typeof p === "string")
      : [],
  );

// true when the video was still waiting and is now out of the batch.
export const removeFromBatch = (videoPath: string): Promise<boolean> =>
  invoke<boolean>("remove_from_batch", { videoPath }).then((answer) => answer === true);

// The service addresses the core really uses (the saved choice or the
// environment's and command line's replacements).
export const getServiceInfo = (): Promise<ServiceInfo> => invoke<ServiceInfo>("get_service_info");

export const getServiceSettings = (): Promise<ServiceSettings> =>
  invoke<ServiceSettings>("get_service_settings");
// Answers the settings as saved (URLs without their trailing slash); refused
// with the core's French reason.
export const setServiceSettings = (settings: ServiceSettings): Promise<ServiceSettings> =>
  invoke<ServiceSettings>("set_service_settings", { settings: { ...settings } });
// The model names a server offers (GET <url>/models); an empty key sends none.
// What "Sur cet ordinateur" still lacks, whatever the saved choice.
export const getLocalEnginesState = (): Promise<{ missing: string | null }> =>
  invoke<{ missing: string | null }>("get_local_engines_state");

export const listServiceModels = (url: string, apiKey: string): Promise<ServiceModels> =>
  invoke<ServiceModels>("list_service_models", apiKey === "" ? { url } : { url, apiKey });

// ---------------------------------------------------------------------------
// Models on this computer

export type ModelKind = "speech" | "translation";
// "downloading": in progress in this application; "missing": a file of the
// user's that is no longer where it was.
export type ModelState = "absent" | "partial" | "downloading" | "installed" | "missing";

export interface LocalModel {
  id: string;
  kind: ModelKind;
  // "catalogue": offered for download; "file": a file of the user's, used in place.
  source: "catalogue" | "file";
  name: string;
  description: string;
  file?: string;
  path?: string;
  size: number;
  memoryMb: number | null;
  licence: string | null;
  state: ModelState;
  partialBytes: number;
  inUse: boolean;
}

export interface ModelList {
  models: LocalModel[];
  chosen: Record<ModelKind, string | null>;
}

export interface ModelDownloadProgress {
  id: string;
  received: number;
  total: number;
  bytesPerSecond: number;
  // null until the speed is known.
  secondsLeft: number | null;
}

// The refusal of a download_model call stopped by cancel_model_download.
export const MODEL_DOWNLOAD_CANCELLED = "Téléchargement annulé";

export const listModels = (): Promise<ModelList> => invoke<ModelList>("list_models");
// Answers once the model is installed; progress arrives as events meanwhile.
export const downloadModel = (id: string): Promise<LocalModel> =>
  invoke<LocalModel>("download_model", { id });
// false when no download of it was running.
export const cancelModelDownload = (id: string): Promise<boolean> =>
  invoke<boolean>("cancel_model_download", { id }).then((answer) => answer === true);
export const removeModel = (id: string): Promise<void> =>
  invoke<null>("remove_model", { id }).then(() => undefined);
export const addModelFile = (path: string, kind: ModelKind): Promise<LocalModel> =>
  invoke<LocalModel>("add_model_file", { path, kind });
// Sets the model in use of each kind given; answers the new list.
export const chooseModels = (choice: Partial<Record<ModelKind, string>>): Promise<ModelList> =>
  invoke<ModelList>("choose_models", { ...choice });

// ---------------------------------------------------------------------------
// Events

export interface ProgressUpdate {
  stage: string;
  progress: number;
  message: string;
  // Only for a video of a batch: the path as queued.
  videoPath?: string;
  // With the stage "video_finished": how that video ended.
  result?: BatchVideo;
  // With the stage "reviewing": the review the run waits on.
  reviewId?: string;
}

// The stage of the one event that tells a batch video's end.
export const VIDEO_FINISHED_STAGE = "video_finished";
// The stage of a run waiting for its French to be read and corrected.
export const REVIEWING_STAGE = "reviewing";

export interface DragPosition {
  x: number;
  y: number;
}
export interface DragEnterPayload {
  paths: string[];
  position: DragPosition;
}
export interface DragOverPayload {
  position: DragPosition;
}
export interface DropPayload {
  paths: string[];
  position: DragPosition;
}

export const EVENTS = {
  processingStage: "processing-stage",
  dragEnter: "voxadeo://drag-enter",
  dragOver: "voxadeo://drag-over",
  drop: "voxadeo://drop",
  dragLeave: "voxadeo://drag-leave",
  modelDownloadProgress: "model-download-progress",
} as const;

export const onProcessingStage = (handler: (update: ProgressUpdate) => void): Promise<UnlistenFn> =>
  listen<ProgressUpdate>(EVENTS.processingStage, (e) => handler(e.payload));

export const onModelDownloadProgress = (
  handler: (progress: ModelDownloadProgress) => void,
): Promise<UnlistenFn> =>
  listen<ModelDownloadProgress>(EVENTS.modelDownloadProgress, (e) => handler(e.payload));

export interface DragDropHandlers {
  enter: (payload: DragEnterPayload) => void;
  over: (payload: DragOverPayload) => void;
  drop: (payload: DropPayload) => void;
  leave: () => void;
}

// Subscribes to the four drag notifications; the returned function stops all
// of them. A subscription that fails is undone before the failure is passed on.
export async function onDragDrop(handlers: DragDropHandlers): Promise<UnlistenFn> {
  const subscriptions = await Promise.allSettled([
    listen<DragEnterPayload>(EVENTS.dragEnter, (e) => handlers.enter(e.payload)),
    listen<DragOverPayload>(EVENTS.dragOver, (e) => handlers.over(e.payload)),
    listen<DropPayload>(EVENTS.drop, (e) => handlers.drop(e.payload)),
    listen<null>(EVENTS.dragLeave, () => handlers.leave()),
  ]);
  const stops: UnlistenFn[] = [];
  let failure: PromiseRejectedResult | undefined;
  for (const s of subscriptions) {
    if (s.status === "fulfilled") stops.push(s.value);
    else failure ??= s;
  }
  const stopAll = () => stops.forEach((stop) => stop());
  if (failure) {
    stopAll();
    throw failure.reason;
  }
  return stopAll;
}

// ---------------------------------------------------------------------------
// Built-in services

const builtin = <T>(
  service: string,
  operation: string,
  args: Record<string, unknown> = {},
): Promise<T> => invoke<T>(`shell:${service}.${operation}`, args);

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenFileOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface OpenFolderOptions {
  title?: string;
  defaultPath?: string;
  canCreateDirectories?: boolean;
}

// One file; null when the user cancels.
export const openFileDialog = (options: OpenFileOptions = {}): Promise<string | null> =>
  builtin<string | null>("dialog", "open", {
    options: { ...options, multiple: false, directory: false },
  });

// One file or several; null when the user cancels.
export const openFilesDialog = (options: OpenFileOptions = {}): Promise<string[] | null> =>
  builtin<string[] | string | null>("dialog", "open", {
    options: { ...options, multiple: true, directory: false },
  }).then((answer) => {
    if (answer === null || answer === undefined) return null;
    const paths = (Array.isArray(answer) ? answer : [answer]).filter(
      (p): p is string => typeof p === "string" && p !== "",
    );
    return paths.length > 0 ? paths : null;
  });

// One folder; null when the user cancels.
export const openFolderDialog = (options: OpenFolderOptions = {}): Promise<string | null> =>
  builtin<string | null>("dialog", "open", {
    options: { ...options, multiple: false, directory: true },
  });

export type JsonValue =
  string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };

// A store file of the shell's persisted key-value store, relative to the
// application data folder. Changes stay in memory until save().
export class Store {
  private constructor(readonly rid: number) {}

  static async load(path: string): Promise<Store> {
    return new Store(await builtin<number>("store", "load", { path }));
  }

  // undefined when the key is absent.
  async get<T extends JsonValue>(key: string): Promise<T | undefined> {
    const value = await builtin<T | null>("store", "get", { rid: this.rid, key });
    return value === null ? undefined : value;
  }

  async set(key: string, value: JsonValue): Promise<void> {
    await builtin<null>("store", "set", { rid: this.rid, key, value });
  }

  // Whether the key was there.
  delete(key: string): Promise<boolean> {
    return builtin<boolean>("store", "delete", { rid: this.rid, key });
  }

  async save(): Promise<void> {
    await builtin<null>("store", "save", { rid: this.rid });
  }
}

// Opens a local path (a folder in the file browser) with its default application.
export const openPath = (path: string): Promise<void> =>
  builtin<null>("opener", "open_path", { path }).then(() => undefined);

export const getAppVersion = (): Promise<string> => builtin<string>("app", "version");

export const restartApp = (): Promise<void> =>
  builtin<null>("process", "restart").then(() => undefined);

// What a check answers when a newer version is published; `rid` names the
// update for download_and_install.
export interface AvailableUpdate {
  available: boolean;
  version: string;
  rid: number;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

// null when no newer version is published.
export const checkUpdate = (): Promise<AvailableUpdate | null> =>
  builtin<AvailableUpdate | null>("updater", "check");

export const downloadAndInstallUpdate = (update: AvailableUpdate): Promise<void> =>
  builtin<null>("updater", "download_and_install", { rid: update.rid }).then(() => undefined);

// ---------------------------------------------------------------------------
// Cancelling a run

// The answer the pending process_video call is refused with after a cancel.
export const PROCESSING_CANCELLED = "Processing cancelled";

// Stops the run in progress; false when nothing was running.
export const cancelProcessing = (): Promise<boolean> => invoke<boolean>("cancel_processing");

// ---------------------------------------------------------------------------
// Reading the French before the burn-in

// One cue as the subtitle files hold it (times in seconds), with the English
// of the segment it was cut from.
export interface ReviewCue {
  start: number;
  end: number;
  english: string;
  french: string;
}

export interface Review {
  reviewId: string;
  videoPath: string;
  cues: ReviewCue[];
}

// Refused (in French) when the run no longer waits.
export const getReview = (reviewId: string): Promise<Review> =>
  invoke<Review>("get_review", { reviewId });

// One text per cue, in order; the run then rewrites its files and goes on.
export const continueReview = (reviewId: string, french: string[]): Promise<void> =>
  invoke<boolean>("continue_review", { reviewId, french: [...french] }).then(() => undefined);

// Stops the run under review, which removes its files (in a batch, that
// video only); false when it no longer waits.
export const cancelReview = (reviewId: string): Promise<boolean> =>
  invoke<boolean>("cancel_review", { reviewId }).then((answer) => answer === true);
