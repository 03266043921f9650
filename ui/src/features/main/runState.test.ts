import { describe, expect, it } from "vitest";
import {
  baseName,
  canStart,
  initialRunState,
  resultRows,
  runReducer,
  shownPercentage,
  startHint,
  type StartConditions,
  STARTING_MESSAGE,
  FINISHED_MESSAGE,
} from "./runState";
import { serviceSentence } from "./serviceHost";

describe("shown percentage", () => {
  it.each([
    [57.5, 58],
    [57.4, 57],
    [0.5, 1],
    [-3, 0],
    [-0.4, 0],
    [140, 100],
    [100, 100],
    ["12", 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    [null, 0],
    [undefined, 0],
  ])("%s shows %s", (value, shown) => {
    expect(shownPercentage(value)).toBe(shown);
  });
});

describe("base name", () => {
  it.each([
    ["C:\\Users\\léa\\Vidéos\\talk.mp4", "talk.mp4"],
    ["/home/lea/videos/talk.mov", "talk.mov"],
    ["/home/lea/mixed\\dir/clip.mkv", "clip.mkv"],
    ["D:/data\\clip.avi", "clip.avi"],
    ["clip.mp4", "clip.mp4"],
    ["/home/lea/dir/", "/home/lea/dir/"],
  ])("%s → %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});

const ready: StartConditions = {
  settingsReady: true,
  apiKey: "sk-1",
  outputDir: "/out",
  status: "idle",
  generateSrt: false,
  generateVtt: false,
  generateBurned: true,
  generateTrack: false,
};

describe("can start and the hints", () => {
  it.each<[string, Partial<StartConditions>, boolean, string | null]>([
    ["everything set, burn-in only", {}, true, null],
    ["SRT only", { generateBurned: false, generateSrt: true }, true, null],
    ["settings still loading", { settingsReady: false }, false, null],
    ["a run under way", { status: "processing" }, false, null],
    [
      "no key",
      { apiKey: "" },
      false,
      "Configurez votre clé API dans les paramètres pour commencer",
    ],
    [
      "no key and no folder: the key first",
      { apiKey: "", outputDir: "" },
      false,
      "Configurez votre clé API dans les paramètres pour commencer",
    ],
    ["no folder", { outputDir: "" }, false, "Choisissez un dossier de destination"],
    [
      "on this computer without a model: no key needed, the missing model said first",
      {
        apiKey: "",
        keyRequired: false,
        outputDir: "",
        localMissing: "Aucun modèle de traduction choisi.",
      },
      false,
      "Aucun modèle de traduction choisi.",
    ],
    [
      "on this computer, everything there",
      { apiKey: "", keyRequired: false, localMissing: null },
      true,
      null,
    ],
    [
      "no folder and no output: the folder first",
      { outputDir: "", generateBurned: false },
      false,
      "Choisissez un dossier de destination",
    ],
    ["no output", { generateBurned: false }, false, "Choisissez au moins un fichier à générer"],
    [
      "the video with a subtitle track only",
      { generateBurned: false, generateTrack: true },
      true,
      null,
    ],
  ])("%s", (_name, change, start, hint) => {
    const c = { ...ready, ...change };
    expect(canStart(c)).toBe(start);
    expect(startHint(c)).toBe(hint);
  });
});

describe("run transitions", () => {
  const chosen = runReducer(initialRunState, { type: "accepted", path: "C:\\v\\a.mp4" });

  it("an accepted path sets the file and its name and clears the error", () => {
    const s = runReducer(
      { ...initialRunState, errorMsg: "old" },
      { type: "accepted", path: "C:\\v\\a.mp4" },
    );
    expect(s).toMatchObject({
      file: "C:\\v\\a.mp4",
      fileName: "a.mp4",
      status: "idle",
      errorMsg: "",
      result: null,
    });
  });

  it("a refusal forgets the video and shows the reason", () => {
    expect(runReducer(chosen, { type: "refused", reason: "Nope" })).toMatchObject({
      file: null,
      fileName: "",
      status: "idle",
      errorMsg: "Nope",
      result: null,
    });
  });

  it("starting shows the first step at 5", () => {
    expect(runReducer(chosen, { type: "started" })).toMatchObject({
      status: "processing",
      progress: 5,
      progressMessage: STARTING_MESSAGE,
      errorMsg: "",
      file: "C:\\v\\a.mp4",
    });
  });

  it("an answer ends at 100 with the result", () => {
    const running = runReducer(chosen, { type: "started" });
    expect(
      runReducer(running, { type: "finished", result: { srt_path: "/o/a.srt" } }),
    ).toMatchObject({
      status: "done",
      progress: 100,
      progressMessage: FINISHED_MESSAGE,
      result: { srt_path: "/o/a.srt" },
    });
  });

  it("a refusal of the run keeps the last progress", () => {
    let s = runReducer(chosen, { type: "started" });
    s = runReducer(s, { type: "progress", progress: 30, message: "Transcribing" });
    expect(runReducer(s, { type: "failed", message: "Transcription failed: boom" })).toMatchObject({
      status: "error",
      errorMsg: "Transcription failed: boom",
      progress: 30,
      progressMessage: "Transcribing",
    });
  });

  it("a cancelled run goes back to the chosen video", () => {
    let s = runReducer(chosen, { type: "started" });
    s = runReducer(s, { type: "progress", progress: 40, message: "Translating" });
    expect(runReducer(s, { type: "cancelled" })).toEqual({
      ...chosen,
      status: "idle",
      progress: 0,
      progressMessage: "",
    });
  });

  it("reset empties the screen", () => {
    const failed = runReducer(runReducer(chosen, { type: "started" }), {
      type: "failed",
      message: "x",
    });
    expect(runReducer(failed, { type: "reset" })).toEqual(initialRunState);
  });

  it("a progress event that changes nothing keeps the same state object", () => {
    const s = runReducer(chosen, { type: "progress", progress: 10, message: "m" });
    expect(runReducer(s, { type: "progress", progress: 10, message: "m" })).toBe(s);
  });
});

describe("result rows", () => {
  it("keeps the order video, SRT, VTT and skips absent or empty paths", () => {
    expect(
      resultRows({ video_path: "/o/a_fr.mp4", srt_path: "", vtt_path: "/o/a_fr.vtt" }),
    ).toEqual([
      { kind: "video", label: "Vidéo complète", path: "/o/a_fr.mp4" },
      { kind: "subtitle", label: "Sous-titres VTT", path: "/o/a_fr.vtt" },
    ]);
    expect(resultRows({ srt_path: "/o/a_fr.srt", video_path: null })).toEqual([
      { kind: "subtitle", label: "Sous-titres SRT", path: "/o/a_fr.srt" },
    ]);
    expect(resultRows(null)).toEqual([]);
  });

  it("lists the video with a subtitle track after the burned video, by its file's name", () => {
    expect(
      resultRows({
        srt_path: null,
        vtt_path: null,
        video_path: "/o/a_fr.mp4",
        track_path: "/o/a_fr_piste.mkv",
      }),
    ).toEqual([
      { kind: "video", label: "Vidéo complète", path: "/o/a_fr.mp4" },
      { kind: "video", label: "Vidéo avec piste de sous-titres", path: "/o/a_fr_piste.mkv" },
    ]);
    // Today's three-field answer has no such row.
    expect(resultRows({ srt_path: "/o/a_fr.srt", vtt_path: null, video_path: null })).toHaveLength(
      1,
    );
  });
});

describe("service card", () => {
  it.each([
    [
      "api.kairo.voxadeo.com",
      "voxadeo.com",
      "API hébergée sur api.kairo.voxadeo.com par voxadeo.com.",
    ],
    ["127.0.0.1", null, "API hébergée sur 127.0.0.1."],
    ["llm.example.org", "", "API hébergée sur llm.example.org."],
  ])("%s operated by %s", (host, operator, sentence) => {
    expect(serviceSentence(host, operator)).toBe(sentence);
  });
});
