import { act, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import { PROCESSING_CANCELLED, type BatchResult, type BatchVideo } from "../../lib/bridge";
import { ONE_VIDEO_ONLY } from "./runState";
import { UPDATE_CANCELS_RUN } from "../updates/updates";

const OUT = "/home/lea/Sous-titres";
const A = "/home/lea/Vidéos/cours 1.mp4";
const B = "/home/lea/Vidéos/cours 2.mov";
const C = "/home/lea/Vidéos/cours 3.mkv";
const NOTES = "/home/lea/Vidéos/notes.txt";
const NOT_A_VIDEO = "Format non pris en charge.";

let bridge: FakeBridge;
let consoleError: MockInstance<typeof console.error>;

beforeEach(() => {
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
  bridge.files["settings.json"] = { output_dir: OUT };
  bridge.answer("get_api_key", "sk-1");
  bridge.fail("validate_video_file", (args) => (args.videoPath === NOTES ? NOT_A_VIDEO : null));
});

async function start() {
  const app = renderApp();
  await waitForMainScreen();
  await flush();
  return app;
}

async function drop(paths: string[]) {
  bridge.emit("voxadeo://drag-enter", { paths, position: { x: 10, y: 10 } });
  bridge.emit("voxadeo://drop", { paths, position: { x: 10, y: 10 } });
  await flush();
}

const panel = () => document.querySelector<HTMLElement>(".batch-panel")!;
const rowOf = (name: string) =>
  within(panel())
    .getAllByRole("listitem")
    .find((li) => li.classList.contains("batch-row") && li.textContent?.startsWith(name))!;
const startButton = () => screen.getByRole("button", { name: "Lancer la traduction" });

function stage(videoPath: string, stageId: string, progress: number) {
  bridge.emit("processing-stage", { stage: stageId, progress, message: "English text", videoPath });
}

function finished(video: BatchVideo) {
  bridge.emit("processing-stage", {
    stage: "video_finished",
    progress: 100,
    message: "",
    videoPath: video.videoPath,
    result: video,
  });
}

const doneA: BatchVideo = {
  videoPath: A,
  status: "done",
  srt_path: `${OUT}/cours 1_20261216_093000_fr.srt`,
  vtt_path: null,
  video_path: `${OUT}/cours 1_20261216_093000_fr.mp4`,
};
const failedB: BatchVideo = {
  videoPath: B,
  status: "failed",
  error: "Transcription failed: Service unavailable",
};
const doneC: BatchVideo = {
  videoPath: C,
  status: "done",
  srt_path: `${OUT}/cours 3_20261216_093000_fr.srt`,
  vtt_path: null,
  video_path: `${OUT}/cours 3_20261216_093000_fr.mp4`,
};

function answer(videos: BatchVideo[]): BatchResult {
  const count = (s: string) => videos.filter((v) => v.status === s).length;
  return {
    videos,
    succeeded: count("done"),
    failed: count("failed"),
    cancelled: count("cancelled"),
  };
}

// Three videos and a text file dropped at once, SRT added to the outputs, started.
async function startBatch() {
  const batch = bridge.defer<BatchResult>("process_batch");
  const app = await start();
  await drop([A, NOTES, B, C]);
  await screen.findByText("3 vidéos prêtes, 1 fichier ignoré");
  await app.user.click(screen.getByRole("checkbox", { name: /Fichier SRT/ }));
  await app.user.click(startButton());
  return { ...app, batch };
}

describe("choosing several videos", () => {
  it("a mixed drop lists the videos, leaves the other file out with its reason, and starts them with the shared choices", async () => {
    const { batch } = await startBatch();
    expect(bridge.calls("validate_video_file").map((c) => c.args.videoPath)).toEqual([
      A,
      NOTES,
      B,
      C,
    ]);
    expect(bridge.calls("process_batch")).toEqual([
      {
        cmd: "process_batch",
        args: {
          videoPaths: [A, B, C],
          outputDir: OUT,
          apiKey: "sk-1",
          // The key goes with the chat server it was read for.
          apiKeyServer: "https://api.kairo.voxadeo.com/v1",
          generateSrt: true,
          generateVtt: false,
          enableBurnIn: true,
        },
      },
    ]);
    expect(bridge.calls("process_video")).toHaveLength(0);
    expect(
      within(panel())
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["cours 1.mp4En attente", "cours 2.movEn attente", "cours 3.mkvEn attente"]);
    await act(async () => batch.resolve(answer([doneA, failedB, doneC])));
  });

  it("before the start the refused file shows its reason, and a row's button takes a video out", async () => {
    const { user } = await start();
    await drop([A, NOTES, B]);
    expect(await screen.findByText(`Ignoré : ${NOT_A_VIDEO}`)).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Vidéos à traduire" })).toHaveFocus();
    expect(screen.queryByText(ONE_VIDEO_ONLY)).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Retirer cours 2.mov de la liste" }));
    expect(screen.getByText("1 vidéo prête, 1 fichier ignoré")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Vidéos à traduire" })).toHaveFocus();
    await user.click(screen.getByRole("button", { name: "Retirer cours 1.mp4 de la liste" }));
    expect(startButton()).toBeDisabled();
    expect(screen.getByText("Aucune vidéo à traduire dans la liste")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Retirer notes.txt de la liste" }));
    expect(screen.getByRole("button", { name: "Sélectionner une vidéo à traduire" })).toBeVisible();
    expect(bridge.calls("remove_from_batch")).toHaveLength(0);
  });

  it("the file dialog's several videos make a batch, and Ajouter des vidéos appends more", async () => {
    bridge.answer("shell:dialog.open", [A, B]);
    const { user } = await start();
    await user.click(screen.getByRole("button", { name: "Sélectionner une vidéo à traduire" }));
    expect(await screen.findByText("2 vidéos prêtes")).toBeInTheDocument();
    bridge.answer("shell:dialog.open", [B, C]);
    await user.click(screen.getByRole("button", { name: "Ajouter des vidéos" }));
    expect(await screen.findByText("3 vidéos prêtes")).toBeInTheDocument();
    for (const call of bridge.calls("shell:dialog.open")) {
      expect(call.args.options).toMatchObject({ multiple: true, directory: false });
    }
  });

  it("a video already chosen leads the batch when more are dropped", async () => {
    await start();
    await drop([C]);
    await screen.findByText("Prêt à traduire");
    await drop([A, B]);
    await screen.findByText("3 vidéos prêtes");
    expect(
      within(panel())
        .getAllByRole("listitem")
        .map((li) => li.querySelector(".batch-row__name")?.textContent),
    ).toEqual(["cours 3.mkv", "cours 1.mp4", "cours 2.mov"]);
  });

  it.each([
    ["while the list is shown, one more video joins it", "editing", "3 vidéos prêtes"],
    ["after a batch, one video is a single video again", "ended", "Prêt à traduire"],
  ] as const)("%s", async (_name, phase, shows) => {
    bridge.answer("process_batch", answer([doneA, failedB]));
    const { user } = await start();
    await drop([A, B]);
    await screen.findByText("2 vidéos prêtes");
    if (phase === "ended") {
      await user.click(startButton());
      await screen.findByRole("heading", { name: "1 vidéo traduite, 1 échec" });
    }
    await drop([C]);
    expect(await screen.findByText(shows)).toBeInTheDocument();
    if (phase === "ended") expect(screen.getByText("cours 3.mkv")).toBeInTheDocument();
  });

  it("a list dropped while the settings are open leaves the focus there", async () => {
    const { user } = await start();
    await user.click(screen.getByRole("button", { name: "Paramètres" }));
    const dialog = await screen.findByRole("dialog");
    await drop([A, B]);
    await screen.findByText("2 vidéos prêtes");
    expect(dialog).toContainElement(document.activeElement as HTMLElement);
  });

  it("the start waits for a key, a folder and an output, as a single video does", async () => {
    bridge.answer("get_api_key", null);
    await start();
    await drop([A, B]);
    await screen.findByText("2 vidéos prêtes");
    expect(startButton()).toBeDisabled();
    expect(
      screen.getByText("Configurez votre clé API dans les paramètres pour commencer"),
    ).toBeInTheDocument();
  });
});

describe("a batch under way", () => {
  it("each row shows its stage and percentage, its files or its failure; the others go on", async () => {
    const { batch, user } = await startBatch();
    expect(screen.getByRole("heading", { name: "Traduction des vidéos en cours" })).toHaveFocus();
    stage(A, "transcribing", 30);
    stage(B, "extracting_audio", 10);
    expect(await within(rowOf("cours 1.mp4")).findByText("Transcription · 30 %")).toBeVisible();
    expect(within(rowOf("cours 2.mov")).getByText("Extraction de l'audio · 10 %")).toBeVisible();
    expect(within(rowOf("cours 3.mkv")).getByText("En attente")).toBeVisible();
    expect(screen.getByRole("progressbar", { name: "Progression du lot" })).toHaveAttribute(
      "aria-valuenow",
      "13",
    );

    finished(doneA);
    finished(failedB);
    expect(within(rowOf("cours 1.mp4")).getByText("Terminé")).toBeVisible();
    expect(within(rowOf("cours 1.mp4")).getByText("cours 1_20261216_093000_fr.srt")).toBeVisible();
    expect(
      within(rowOf("cours 2.mov")).getByText("Échec : Transcription failed: Service unavailable"),
    ).toBeVisible();
    expect(screen.getByText("2 vidéos sur 3 terminées")).toBeVisible();
    expect(screen.getByTestId("announced-batch")).toHaveTextContent(
      "2 vidéos sur 3 terminées, 60 % effectués",
    );
    stage(C, "translating", 60);
    expect(await within(rowOf("cours 3.mkv")).findByText("Traduction · 60 %")).toBeVisible();

    finished(doneC);
    await act(async () => batch.resolve(answer([doneA, failedB, doneC])));
    await flush();
    const summary = screen.getByRole("heading", { name: "2 vidéos traduites, 1 échec" });
    expect(summary).toHaveFocus();
    expect(screen.getByText("Les fichiers ont été générés dans le dossier choisi.")).toBeVisible();
    expect(
      within(rowOf("cours 3.mkv"))
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual([
      "Vidéo complètecours 3_20261216_093000_fr.mp4",
      "Sous-titres SRTcours 3_20261216_093000_fr.srt",
    ]);

    await user.click(screen.getByRole("button", { name: "Ouvrir le dossier" }));
    expect(bridge.calls("shell:opener.open_path")[0].args).toEqual({ path: OUT });
    await user.click(screen.getByRole("button", { name: "Traduire d'autres vidéos" }));
    expect(screen.getByRole("button", { name: "Sélectionner une vidéo à traduire" })).toBeVisible();
  });

  it("events without a video belong to a single run and leave the rows alone", async () => {
    await startBatch();
    bridge.emit("processing-stage", { stage: "translating", progress: 60, message: "x" });
    await flush();
    expect(within(rowOf("cours 1.mp4")).getByText("En attente")).toBeVisible();
  });

  it("a waiting video's button takes it out of the batch; one that has started stays", async () => {
    const removal = bridge.defer("remove_from_batch");
    bridge.answer("remove_from_batch", false);
    const { user } = await startBatch();
    stage(A, "transcribing", 30);
    await within(rowOf("cours 1.mp4")).findByText("Transcription · 30 %");
    expect(
      screen.queryByRole("button", { name: "Retirer cours 1.mp4 du lot" }),
    ).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Retirer cours 3.mkv du lot" }));
    await act(async () => removal.resolve(true));
    expect(screen.queryByText("cours 3.mkv")).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Retirer cours 2.mov du lot" }));
    await flush();
    expect(rowOf("cours 2.mov")).toBeDefined();
    expect(bridge.calls("remove_from_batch").map((c) => c.args)).toEqual([
      { videoPath: C },
      { videoPath: B },
    ]);
  });

  it("videos dropped during the batch are appended, and what is not a video is said", async () => {
    bridge.answer("add_to_batch", (args: { videoPaths: string[] }) => ({
      added: args.videoPaths,
    }));
    await startBatch();
    const D = "/home/lea/Vidéos/cours 4.avi";
    await drop([D, NOTES, A]);
    expect(await screen.findByText("cours 4.avi")).toBeInTheDocument();
    expect(bridge.calls("add_to_batch").map((c) => c.args)).toEqual([{ videoPaths: [D] }]);
    expect(within(rowOf("cours 4.avi")).getByText("En attente")).toBeVisible();
    expect(screen.getByRole("alert")).toHaveTextContent(
      `Fichier ignoré : notes.txt (${NOT_A_VIDEO})`,
    );
    expect(screen.getByText("0 vidéo sur 4 terminée")).toBeVisible();
  });

  it.each([
    ["the batch takes none of them any more", () => ({ added: [] })],
    ["the batch is over before they were checked", "ended"],
  ] as const)("videos dropped as the batch closes get a toast: %s", async (_name, how) => {
    const D = "/home/lea/Vidéos/cours 4.avi";
    const E = "/home/lea/Vidéos/cours 5.mp4";
    if (how === "ended") {
      const { batch } = await startBatch();
      const check = bridge.defer("validate_video_file");
      await drop([D, E]);
      await act(async () => batch.resolve(answer([doneA, failedB, doneC])));
      await act(async () => check.resolve(null));
      await flush();
    } else {
      bridge.answer("add_to_batch", how);
      await startBatch();
      await drop([D, E]);
    }
    expect(await screen.findByText(/Vidéos non ajoutées, le lot se terminait/)).toHaveTextContent(
      "Vidéos non ajoutées, le lot se terminait : cours 4.avi, cours 5.mp4",
    );
    expect(screen.queryByText("cours 4.avi")).not.toBeInTheDocument();
  });

  it("a refusal to start shows the core's text and keeps the list ready", async () => {
    bridge.fail("process_batch", "Une traduction est déjà en cours.");
    const { user } = await start();
    await drop([A, B]);
    await screen.findByText("2 vidéos prêtes");
    await user.click(startButton());
    expect(await screen.findByText("Une traduction est déjà en cours.")).toBeVisible();
    expect(startButton()).toBeEnabled();
    expect(consoleError).toHaveBeenCalledWith(
      "Erreur backend:",
      "Une traduction est déjà en cours.",
    );
  });

  it("two quick presses start one batch", async () => {
    bridge.defer("process_batch");
    await start();
    await drop([A, B]);
    await screen.findByText("2 vidéos prêtes");
    const button = startButton();
    act(() => {
      button.click();
      button.click();
    });
    await flush();
    expect(bridge.calls("process_batch")).toHaveLength(1);
  });
});

describe("an update during a batch", () => {
  it("says the batch will be cancelled", async () => {
    const { user } = await startBatch();
    bridge.answer("shell:updater.check", { available: true, version: "1.5.0", rid: 1 });
    await user.click(screen.getByRole("button", { name: "Paramètres" }));
    await user.click(await screen.findByRole("button", { name: "Vérifier" }));
    const question = await screen.findByRole("dialog", {
      name: "Nouvelle version 1.5.0 disponible",
    });
    expect(question).toHaveAccessibleDescription(expect.stringContaining(UPDATE_CANCELS_RUN));
  });
});

describe("cancelling a batch", () => {
  const cancelButton = () => within(panel()).getByRole("button", { name: "Annuler le traitement" });

  it("asks first; confirmed, the finished video stays and the rest end cancelled", async () => {
    bridge.answer("cancel_processing", true);
    const { batch, user } = await startBatch();
    finished(doneA);
    stage(B, "transcribing", 30);
    await user.click(cancelButton());
    const dialog = await screen.findByRole("dialog", { name: "Annuler le traitement ?" });
    expect(dialog).toHaveAccessibleDescription(
      "Les vidéos déjà traduites gardent leurs fichiers ; la vidéo en cours et celles en attente seront annulées.",
    );
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    expect(bridge.calls("cancel_processing")).toEqual([{ cmd: "cancel_processing", args: {} }]);
    const cancelled = (videoPath: string): BatchVideo => ({
      videoPath,
      status: "cancelled",
      error: PROCESSING_CANCELLED,
    });
    await act(async () => batch.resolve(answer([doneA, cancelled(B), cancelled(C)])));
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent("Traitement annulé");
    expect(screen.getByRole("heading", { name: "1 vidéo traduite, 2 annulées" })).toHaveFocus();
    expect(within(rowOf("cours 1.mp4")).getByText("Terminé")).toBeVisible();
    expect(within(rowOf("cours 2.mov")).getByText("Annulé")).toBeVisible();
    expect(within(rowOf("cours 3.mkv")).getByText("Annulé")).toBeVisible();
  });

  it("Continuer keeps the batch going", async () => {
    const { user } = await startBatch();
    await user.click(cancelButton());
    const dialog = await screen.findByRole("dialog", { name: "Annuler le traitement ?" });
    await user.click(within(dialog).getByRole("button", { name: "Continuer" }));
    await flush();
    expect(bridge.calls("cancel_processing")).toHaveLength(0);
    expect(screen.getByRole("heading", { name: "Traduction des vidéos en cours" })).toBeVisible();
  });
});
