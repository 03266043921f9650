import { describe, expect, it } from "vitest";
import {
  batchReducer,
  batchSummary,
  initialBatchState,
  listSummary,
  overallProgress,
  rowStateText,
  runningSummary,
  type BatchAction,
  type BatchState,
} from "./batchState";

const run = (actions: BatchAction[], from: BatchState = initialBatchState) =>
  actions.reduce(batchReducer, from);

const listed = (paths: string[], refused: Record<string, string> = {}): BatchState =>
  run([
    { type: "listed", paths },
    ...paths.map((path) => ({ type: "checked" as const, path, reason: refused[path] ?? null })),
  ]);

describe("the summary at the end", () => {
  it.each([
    [{ succeeded: 3, failed: 1, cancelled: 0 }, "3 vidéos traduites, 1 échec"],
    [{ succeeded: 1, failed: 0, cancelled: 0 }, "1 vidéo traduite"],
    [{ succeeded: 2, failed: 2, cancelled: 0 }, "2 vidéos traduites, 2 échecs"],
    [{ succeeded: 0, failed: 1, cancelled: 0 }, "Aucune vidéo traduite, 1 échec"],
    [{ succeeded: 1, failed: 0, cancelled: 1 }, "1 vidéo traduite, 1 annulée"],
    [{ succeeded: 1, failed: 1, cancelled: 3 }, "1 vidéo traduite, 1 échec, 3 annulées"],
  ])("%j reads %s", (counts, text) => {
    expect(batchSummary(counts)).toBe(text);
  });

  it.each([
    [0, 3, "0 vidéo sur 3 terminée"],
    [1, 3, "1 vidéo sur 3 terminée"],
    [2, 3, "2 vidéos sur 3 terminées"],
  ])("%i ended of %i reads %s", (ended, total, text) => {
    const paths = Array.from({ length: total }, (_, i) => `/v/${i}.mp4`);
    let state = run([{ type: "started" }], listed(paths));
    for (const path of paths.slice(0, ended)) {
      state = batchReducer(state, {
        type: "videoEnded",
        video: { videoPath: path, status: "done", srt_path: `${path}.srt` },
      });
    }
    expect(runningSummary(state.rows)).toBe(text);
  });
});

describe("the list before the start", () => {
  it("keeps each path once, checks each, and says what it leaves out", () => {
    const state = run([
      { type: "listed", paths: ["/v/a.mp4", "/v/notes.txt", "/v/a.mp4"] },
      { type: "listed", paths: ["/v/b.mov", "/v/notes.txt"] },
    ]);
    expect(state.rows.map((r) => [r.name, r.status])).toEqual([
      ["a.mp4", "checking"],
      ["notes.txt", "checking"],
      ["b.mov", "checking"],
    ]);
    expect(listSummary(state.rows)).toBe("0 vidéo prête, 3 en vérification");
    const checked = run(
      [
        { type: "checked", path: "/v/a.mp4", reason: null },
        { type: "checked", path: "/v/notes.txt", reason: "Format non pris en charge." },
        { type: "checked", path: "/v/b.mov", reason: null },
      ],
      state,
    );
    expect(checked.rows.map(rowStateText)).toEqual([
      "Prêt à traduire",
      "Ignoré : Format non pris en charge.",
      "Prêt à traduire",
    ]);
    expect(listSummary(checked.rows)).toBe("2 vidéos prêtes, 1 fichier ignoré");
  });

  it("an empty refusal gets the fallback reason", () => {
    const state = listed(["/v/a.mp4"], { "/v/a.mp4": "" });
    expect(rowStateText(state.rows[0])).toBe("Ignoré : La validation du fichier vidéo a échoué.");
  });

  it("the last row taken out ends the list", () => {
    const state = run([{ type: "removed", path: "/v/a.mp4" }], listed(["/v/a.mp4"]));
    expect(state).toEqual(initialBatchState);
  });

  it("the start leaves the refused files out, and a refusal to start brings the list back", () => {
    const started = run(
      [{ type: "started" }],
      listed(["/v/a.mp4", "/v/notes.txt", "/v/b.mp4"], { "/v/notes.txt": "Non" }),
    );
    expect(started.phase).toBe("running");
    expect(started.rows.map((r) => [r.name, rowStateText(r)])).toEqual([
      ["a.mp4", "En attente"],
      ["b.mp4", "En attente"],
    ]);
    const refused = batchReducer(started, {
      type: "refusedToStart",
      message: "Une traduction est déjà en cours.",
    });
    expect(refused.phase).toBe("editing");
    expect(refused.errorMsg).toBe("Une traduction est déjà en cours.");
    expect(refused.rows.map((r) => r.status)).toEqual(["ready", "ready"]);
  });
});

describe("a batch under way", () => {
  const running = () => run([{ type: "started" }], listed(["/v/a.mp4", "/v/b.mp4", "/v/c.mp4"]));

  it("rows follow their own events, and the overall progress counts each video the same", () => {
    const state = run(
      [
        { type: "progress", path: "/v/a.mp4", stage: "transcribing", progress: 30 },
        { type: "progress", path: "/v/b.mp4", stage: "extracting_audio", progress: 10.4 },
        { type: "progress", path: "/v/elsewhere.mp4", stage: "translating", progress: 60 },
      ],
      running(),
    );
    expect(state.rows.map(rowStateText)).toEqual([
      "Transcription · 30 %",
      "Extraction de l'audio · 10 %",
      "En attente",
    ]);
    expect(overallProgress(state.rows)).toBe(13);
    const ended = run(
      [
        {
          type: "videoEnded",
          video: { videoPath: "/v/a.mp4", status: "failed", error: "Transcription failed: boom" },
        },
        // A late event of an ended video changes nothing.
        { type: "progress", path: "/v/a.mp4", stage: "translating", progress: 60 },
      ],
      state,
    );
    expect(rowStateText(ended.rows[0])).toBe("Échec : Transcription failed: boom");
    expect(overallProgress(ended.rows)).toBe(37);
  });

  it("the final answer decides every row; a row it leaves out was taken out", () => {
    const state = run(
      [
        { type: "added", paths: ["/v/d.mp4", "/v/a.mp4"] },
        {
          type: "ended",
          result: {
            videos: [
              { videoPath: "/v/a.mp4", status: "done", video_path: "/o/a_fr.mp4", srt_path: null },
              { videoPath: "/v/b.mp4", status: "failed", error: "" },
              { videoPath: "/v/d.mp4", status: "cancelled", error: "Processing cancelled" },
            ],
            succeeded: 1,
            failed: 1,
            cancelled: 1,
          },
        },
      ],
      running(),
    );
    expect(state.phase).toBe("ended");
    expect(state.rows.map((r) => [r.name, rowStateText(r)])).toEqual([
      ["a.mp4", "Terminé"],
      ["b.mp4", "Échec : Le traitement a échoué"],
      ["d.mp4", "Annulé"],
    ]);
    expect(state.rows[0].result).toEqual({
      video_path: "/o/a_fr.mp4",
      srt_path: null,
      vtt_path: null,
    });
    // The cancelled video's files were taken back: it counts for nothing.
    expect(overallProgress(state.rows)).toBe(67);
  });

  it.each([
    ["every video cancelled before its end", ["cancelled", "cancelled"], 0],
    ["one done, one cancelled", ["done", "cancelled"], 50],
    ["one failed, one cancelled, one done", ["failed", "cancelled", "done"], 67],
    ["all done", ["done", "done"], 100],
  ] as const)("after the end, the overall bar shows what was done: %s", (_name, ends, want) => {
    const paths = ends.map((_, i) => `/v/${i}.mp4`);
    const state = run(
      [
        { type: "listed", paths },
        ...paths.map((path) => ({ type: "checked" as const, path, reason: null })),
        { type: "started" },
        ...paths.map((path) => ({
          type: "progress" as const,
          path,
          stage: "translating",
          progress: 60,
        })),
        {
          type: "ended",
          result: {
            videos: paths.map((videoPath, i) => ({ videoPath, status: ends[i] })),
            succeeded: 0,
            failed: 0,
            cancelled: 0,
          },
        },
      ],
      initialBatchState,
    );
    expect(overallProgress(state.rows)).toBe(want);
  });
});
