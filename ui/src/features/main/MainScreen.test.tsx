import { act, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import { DROP_DURING_RUN, RUN_CANCELLED } from "./useRun";
import { FOLDER_DIALOG_TITLE } from "./MainScreen";
import {
  STARTING_MESSAGE,
  REFUSED_VIDEO_FALLBACK,
  RUN_FAILED_FALLBACK,
  ONE_VIDEO_ONLY,
} from "./runState";
import { PROCESSING_CANCELLED } from "../../lib/bridge";

const VIDEO = "/home/lea/Vidéos/talk.mp4";
const DROP = "voxadeo://drop";

let bridge: FakeBridge;
let consoleError: MockInstance<typeof console.error>;

beforeEach(() => {
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
  bridge.files["settings.json"] = { output_dir: "/home/lea/Sous-titres" };
  bridge.answer("get_api_key", "sk-1");
});

async function start() {
  const app = renderApp();
  await waitForMainScreen();
  await flush();
  return app;
}

// Drops paths on the window as the shell reports it.
async function drop(paths: string[]) {
  bridge.emit("voxadeo://drag-enter", { paths, position: { x: 10, y: 10 } });
  bridge.emit(DROP, { paths, position: { x: 10, y: 10 } });
  await flush();
}

async function chooseVideo(path = VIDEO) {
  await drop([path]);
  await screen.findByText("Prêt à traduire");
}

const startButton = () => screen.getByRole("button", { name: "Lancer la traduction" });
const dropZone = () => screen.queryByRole("button", { name: "Sélectionner une vidéo à traduire" });

describe("choosing a video", () => {
  it("the file dialog asks for videos with the Video filter and selects the one it returns", async () => {
    bridge.answer("shell:dialog.open", ["C:\\Users\\léa\\Vidéos\\cours.mkv"]);
    const { user } = await start();
    await user.click(dropZone()!);
    expect(await screen.findByText("cours.mkv")).toBeInTheDocument();
    expect(bridge.calls("shell:dialog.open")[0].args).toEqual({
      options: {
        filters: [{ name: "Video", extensions: ["mp4", "mov", "mkv", "avi"] }],
        // Several videos make a batch.
        multiple: true,
        directory: false,
      },
    });
    expect(bridge.calls("validate_video_file")[0].args).toEqual({
      videoPath: "C:\\Users\\léa\\Vidéos\\cours.mkv",
    });
  });

  it("a cancelled file dialog changes nothing and shows nothing", async () => {
    const { user } = await start();
    await user.click(dropZone()!);
    await flush();
    expect(dropZone()).toBeInTheDocument();
    expect(bridge.calls("validate_video_file")).toHaveLength(0);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("a failing file dialog shows its failure in the error panel", async () => {
    bridge.fail("shell:dialog.open", "Pas de fenêtre");
    const { user } = await start();
    await user.click(dropZone()!);
    expect(await screen.findByText("Pas de fenêtre")).toBeInTheDocument();
    expect(screen.getByText("Erreur de traitement")).toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith(
      "Erreur lors de la sélection du fichier:",
      "Pas de fenêtre",
    );
  });

  it.each([
    ["C:\\Users\\léa\\Vidéos\\talk.mp4", "talk.mp4"],
    ["/home/lea/Vidéos/conférence 2024.mov", "conférence 2024.mov"],
  ])("a path with either separator shows only its last part: %s", async (path, name) => {
    await start();
    await chooseVideo(path);
    expect(screen.getByText(name)).toBeInTheDocument();
    expect(screen.queryByText(path)).not.toBeInTheDocument();
  });

  it("a refusal of the core shows its reason, and Réessayer brings the drop zone back", async () => {
    bridge.fail("validate_video_file", "Format non pris en charge.");
    const { user } = await start();
    await drop(["/v/notes.txt"]);
    expect(await screen.findByText("Format non pris en charge.")).toBeInTheDocument();
    expect(dropZone()).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Réessayer" }));
    expect(screen.queryByText("Erreur de traitement")).not.toBeInTheDocument();
  });

  it("an empty refusal gets the fallback reason", async () => {
    bridge.fail("validate_video_file", "");
    await start();
    await drop([VIDEO]);
    expect(await screen.findByText(REFUSED_VIDEO_FALLBACK)).toBeInTheDocument();
  });
});

describe("drag and drop", () => {
  it.each([
    ["zero paths", [], "error"],
    ["two paths", ["/v/a.mp4", "/v/b.mp4"], "batch"],
    ["one path", ["/v/a.mp4"], "chosen"],
  ] as const)("a drop of %s", async (_name, paths, outcome) => {
    await start();
    await drop([...paths]);
    if (outcome === "batch") {
      expect(await screen.findByRole("heading", { name: "Vidéos à traduire" })).toBeInTheDocument();
      expect(screen.queryByText(ONE_VIDEO_ONLY)).not.toBeInTheDocument();
      expect(bridge.calls("validate_video_file")).toHaveLength(2);
    } else if (outcome === "error") {
      expect(await screen.findByText(ONE_VIDEO_ONLY)).toBeInTheDocument();
      expect(dropZone()).toBeInTheDocument();
      expect(bridge.calls("validate_video_file")).toHaveLength(0);
    } else {
      expect(await screen.findByText("a.mp4")).toBeInTheDocument();
      expect(bridge.calls("validate_video_file")).toHaveLength(1);
    }
  });

  it("a video dropped while the FFmpeg screen is up is there when the main screen shows", async () => {
    const status = bridge.defer("get_ffmpeg_status");
    renderApp();
    expect(await screen.findByText("Installation...")).toBeInTheDocument();
    await drop(["/v/early.mov"]);
    await act(async () =>
      status.resolve({ installed: true, source: "system", can_uninstall: false }),
    );
    await waitForMainScreen();
    expect(await screen.findByText("early.mov")).toBeInTheDocument();
    expect(screen.getByText("Prêt à traduire")).toBeInTheDocument();
  });

  it("a drag over the window lights the drop zone until it leaves", async () => {
    await start();
    bridge.emit("voxadeo://drag-enter", { paths: [VIDEO], position: { x: 1, y: 1 } });
    expect(dropZone()).toHaveClass("drop-zone--active");
    bridge.emit("voxadeo://drag-leave", null);
    expect(dropZone()).not.toHaveClass("drop-zone--active");
  });

  it("a drop while a run is under way is ignored and says why", async () => {
    bridge.defer("process_video");
    const { user } = await start();
    await chooseVideo();
    await user.click(startButton());
    await drop(["/v/other.mp4"]);
    expect(await screen.findByText(DROP_DURING_RUN)).toBeInTheDocument();
    expect(screen.getByText(STARTING_MESSAGE)).toBeInTheDocument();
    expect(bridge.calls("validate_video_file")).toHaveLength(1);
  });
});

describe("can start and the hints", () => {
  it.each([
    ["everything set", "sk-1", "/out", {}, true, null],
    [
      "no key",
      null,
      "/out",
      {},
      false,
      "Configurez votre clé API dans les paramètres pour commencer",
    ],
    ["no folder", "sk-1", null, {}, false, "Choisissez un dossier de destination"],
    [
      "no key and no folder",
      null,
      null,
      {},
      false,
      "Configurez votre clé API dans les paramètres pour commencer",
    ],
    [
      "no output",
      "sk-1",
      "/out",
      { burn: false },
      false,
      "Choisissez au moins un fichier à générer",
    ],
    ["SRT only", "sk-1", "/out", { burn: false, srt: true }, true, null],
    ["subtitle track only", "sk-1", "/out", { burn: false, track: true }, true, null],
  ] as const)("%s", async (_name, key, folder, toggles, enabled, hint) => {
    bridge.answer("get_api_key", key);
    bridge.files["settings.json"] = folder ? { output_dir: folder } : {};
    const { user } = await start();
    await chooseVideo();
    const rows: Record<string, string> = {
      srt: "Fichier SRT",
      vtt: "Fichier VTT",
      burn: "Incrustation vidéo",
      track: "Vidéo avec piste de sous-titres",
    };
    for (const [id, on] of Object.entries(toggles)) {
      const box = screen.getByRole("checkbox", { name: new RegExp(rows[id]) });
      if ((box as HTMLInputElement).checked !== on) await user.click(box);
    }
    if (enabled) expect(startButton()).toBeEnabled();
    else expect(startButton()).toBeDisabled();
    const hints = [
      "Configurez votre clé API dans les paramètres pour commencer",
      "Choisissez un dossier de destination",
      "Choisissez au moins un fichier à générer",
    ];
    for (const h of hints) {
      if (h === hint) expect(screen.getByText(h)).toBeInTheDocument();
      else expect(screen.queryByText(h)).not.toBeInTheDocument();
    }
  });

  it("the output rows start with the burned-in video alone and toggle from anywhere on the row", async () => {
    const { user } = await start();
    await chooseVideo();
    expect(screen.getByRole("checkbox", { name: /Fichier SRT/ })).not.toBeChecked();
    expect(screen.getByRole("checkbox", { name: /Fichier VTT/ })).not.toBeChecked();
    expect(screen.getByRole("checkbox", { name: /Incrustation vidéo/ })).toBeChecked();
    await user.click(screen.getByText("Format web standard"));
    expect(screen.getByRole("checkbox", { name: /Fichier VTT/ })).toBeChecked();
  });

  it("the video with a subtitle track is a fourth row, below the burned video, off at start", async () => {
    const { user } = await start();
    await chooseVideo();
    const boxes = screen.getAllByRole("checkbox");
    expect(boxes.map((b) => b.id)).toEqual([
      "option-srt",
      "option-vtt",
      "option-burn",
      "option-track",
      "option-review",
    ]);
    const track = screen.getByRole("checkbox", { name: /Vidéo avec piste de sous-titres/ });
    expect(track).not.toBeChecked();
    // The same row as the others: a label around a hidden box, a description, a switch.
    const row = track.closest("label")!;
    expect(row).toHaveClass("option-row");
    expect(within(row).getByText("Sous-titres activables, sans réencodage")).toBeInTheDocument();
    await user.click(within(row).getByText("Sous-titres activables, sans réencodage"));
    expect(track).toBeChecked();
    expect(row).toHaveClass("option-row--on");
  });

  it("reading before the burn-in is off at start and is no output of its own", async () => {
    const { user } = await start();
    await chooseVideo();
    const review = screen.getByRole("checkbox", { name: /Relire avant l'incrustation/ });
    expect(review).not.toBeChecked();
    await user.click(screen.getByRole("checkbox", { name: /Incrustation vidéo/ }));
    await user.click(review);
    expect(startButton()).toBeDisabled();
    expect(screen.getByText("Choisissez au moins un fichier à générer")).toBeInTheDocument();
  });

  it("the pills follow the key", async () => {
    bridge.answer("get_api_key", null);
    await start();
    expect(screen.getByText("Français uniquement")).toBeInTheDocument();
    expect(screen.getByText("Clé API requise")).toBeInTheDocument();
    expect(screen.queryByText("Clé API configurée")).not.toBeInTheDocument();
  });
});

describe("a run", () => {
  it("a double click makes one process_video call with the exact keys", async () => {
    bridge.defer("process_video");
    const { user } = await start();
    await chooseVideo();
    await user.click(screen.getByRole("checkbox", { name: /Fichier VTT/ }));
    const button = startButton();
    // Both clicks land before the screen redraws.
    act(() => {
      button.click();
      button.click();
    });
    await flush();
    expect(bridge.calls("process_video")).toHaveLength(1);
    expect(bridge.calls("process_video")[0].args).toEqual({
      videoPath: VIDEO,
      outputDir: "/home/lea/Sous-titres",
      apiKey: "sk-1",
      apiKeyServer: "https://api.kairo.voxadeo.com/v1",
      generateSrt: false,
      generateVtt: true,
      enableBurnIn: true,
    });
  });

  it("the video with a subtitle track is asked for as generateSubtitleTrack and listed with its file", async () => {
    const run = bridge.defer("process_video");
    const { user } = await start();
    await chooseVideo();
    await user.click(screen.getByRole("checkbox", { name: /Vidéo avec piste de sous-titres/ }));
    await user.click(startButton());
    expect(bridge.calls("process_video")[0].args).toEqual({
      videoPath: VIDEO,
      outputDir: "/home/lea/Sous-titres",
      apiKey: "sk-1",
      apiKeyServer: "https://api.kairo.voxadeo.com/v1",
      generateSrt: false,
      generateVtt: false,
      enableBurnIn: true,
      generateSubtitleTrack: true,
    });
    await act(async () =>
      run.resolve({
        srt_path: null,
        vtt_path: null,
        video_path: "/home/lea/Sous-titres/talk_20241215_193000_fr.mp4",
        track_path: "/home/lea/Sous-titres/talk_20241215_193000_fr_piste.mp4",
      }),
    );
    const rows = await screen.findAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "Vidéo complètetalk_20241215_193000_fr.mp4",
      "Vidéo avec piste de sous-titrestalk_20241215_193000_fr_piste.mp4",
    ]);
  });

  it("reads Démarrage... and 5 % before the first event", async () => {
    bridge.defer("process_video");
    const { user } = await start();
    await chooseVideo();
    await user.click(startButton());
    expect(screen.getByRole("heading", { name: STARTING_MESSAGE })).toBeInTheDocument();
    expect(screen.getByText("5% effectué")).toBeInTheDocument();
  });

  it.each([
    [57.5, "58% effectué"],
    [-3, "0% effectué"],
    [140, "100% effectué"],
    ["12", "0% effectué"],
  ])("a progress of %j shows %s", async (progress, shown) => {
    bridge.defer("process_video");
    const { user } = await start();
    await chooseVideo();
    await user.click(startButton());
    bridge.emit("processing-stage", {
      stage: "transcribing",
      progress,
      message: "Transcribing audio",
    });
    expect(await screen.findByText(shown)).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Transcribing audio" })).toBeInTheDocument();
  });

  it("a burst of 1000 events ends on the last one", async () => {
    bridge.defer("process_video");
    const { user } = await start();
    await chooseVideo();
    await user.click(startButton());
    for (let i = 1; i <= 1000; i++) {
      bridge.emit("processing-stage", {
        stage: "translating",
        progress: i / 10,
        message: `Chunk ${i}`,
      });
    }
    expect(await screen.findByRole("heading", { name: "Chunk 1000" })).toBeInTheDocument();
    expect(screen.getByText("100% effectué")).toBeInTheDocument();
  });

  it("an answer with only srt_path gives the single row Sous-titres SRT, and the folder opens", async () => {
    const run = bridge.defer("process_video");
    const { user } = await start();
    await chooseVideo();
    await user.click(startButton());
    await act(async () =>
      run.resolve({ srt_path: "C:\\out\\talk_20240101_1200_fr.srt", video_path: null }),
    );
    expect(await screen.findByText("Traduction terminée !")).toBeInTheDocument();
    const rows = screen.getAllByRole("listitem");
    expect(rows).toHaveLength(1);
    expect(within(rows[0]).getByText("Sous-titres SRT")).toBeInTheDocument();
    expect(within(rows[0]).getByText("talk_20240101_1200_fr.srt")).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Ouvrir le dossier" }));
    expect(bridge.calls("shell:opener.open_path")[0].args).toEqual({
      path: "/home/lea/Sous-titres",
    });

    await user.click(screen.getByRole("button", { name: "Traduire une autre vidéo" }));
    expect(dropZone()).toBeInTheDocument();
  });

  it("a folder that cannot be opened says so", async () => {
    bridge.answer("process_video", { video_path: "/o/a_fr.mp4" });
    bridge.fail("shell:opener.open_path", "not allowed");
    const { user } = await start();
    await chooseVideo();
    await user.click(startButton());
    await user.click(await screen.findByRole("button", { name: "Ouvrir le dossier" }));
    expect(await screen.findByText("Impossible d'ouvrir le dossier")).toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith("Impossible d'ouvrir le dossier:", "not allowed");
  });

  it("Réessayer after a refusal returns to the drop zone keeping options and destination", async () => {
    bridge.fail("process_video", "Transcription failed: Service unavailable");
    const { user } = await start();
    await chooseVideo();
    await user.click(screen.getByRole("checkbox", { name: /Fichier SRT/ }));
    await user.click(startButton());
    expect(
      await screen.findByText("Transcription failed: Service unavailable"),
    ).toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith(
      "Erreur backend:",
      "Transcription failed: Service unavailable",
    );
    await user.click(screen.getByRole("button", { name: "Réessayer" }));
    expect(dropZone()).toBeInTheDocument();
    expect(screen.queryByText("Erreur de traitement")).not.toBeInTheDocument();

    await chooseVideo();
    expect(screen.getByRole("checkbox", { name: /Fichier SRT/ })).toBeChecked();
    expect(screen.getByRole("checkbox", { name: /Incrustation vidéo/ })).toBeChecked();
    expect(screen.getByText("/home/lea/Sous-titres")).toBeInTheDocument();
  });

  it("an empty refusal of the run reads Le traitement a échoué", async () => {
    bridge.fail("process_video", "");
    const { user } = await start();
    await chooseVideo();
    await user.click(startButton());
    expect(await screen.findByText(RUN_FAILED_FALLBACK)).toBeInTheDocument();
  });

  it("the remove button forgets the video", async () => {
    const { user } = await start();
    await chooseVideo();
    await user.click(screen.getByRole("button", { name: "Retirer la vidéo sélectionnée" }));
    expect(dropZone()).toBeInTheDocument();
  });
});

describe("destination", () => {
  it("the folder dialog starts in the current folder, and the choice is recorded", async () => {
    bridge.answer("shell:dialog.open", "/home/lea/Nouveau");
    const { user } = await start();
    await chooseVideo();
    await user.click(screen.getByRole("button", { name: "Changer le dossier" }));
    expect(await screen.findByText("Dossier de destination enregistré")).toBeInTheDocument();
    expect(screen.getByText("/home/lea/Nouveau")).toBeInTheDocument();
    expect(bridge.calls("shell:dialog.open")[0].args).toEqual({
      options: {
        title: FOLDER_DIALOG_TITLE,
        defaultPath: "/home/lea/Sous-titres",
        canCreateDirectories: true,
        multiple: false,
        directory: true,
      },
    });
    expect(bridge.files["settings.json"]).toEqual({ output_dir: "/home/lea/Nouveau" });
  });

  it("a cancelled folder dialog changes nothing and shows nothing", async () => {
    const { user } = await start();
    await chooseVideo();
    await user.click(screen.getByRole("button", { name: "Changer le dossier" }));
    await flush();
    expect(screen.getByText("/home/lea/Sous-titres")).toBeInTheDocument();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("without a folder the button reads Choisir un dossier, and a failure keeps the old state", async () => {
    bridge.files["settings.json"] = {};
    bridge.fail("shell:dialog.open", "boom");
    const { user } = await start();
    await chooseVideo();
    expect(screen.getByText("Aucun dossier de destination")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Choisir un dossier" }));
    expect(await screen.findByText("Erreur lors du choix du dossier")).toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith("Erreur lors du choix du dossier:", "boom");
    expect(screen.getByText("Aucun dossier de destination")).toBeInTheDocument();
  });
});

describe("a settings file that cannot be loaded", () => {
  it("still lets the chosen folder serve this session, says once it is not remembered, and starts", async () => {
    bridge.fail("shell:store.load", "Permission denied");
    bridge.answer("shell:dialog.open", "/home/lea/Sorties");
    const { user } = await start();
    await chooseVideo();
    await user.click(screen.getByRole("button", { name: "Choisir un dossier" }));
    await flush();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain(
      "Dossier de destination choisi, mais il ne sera pas mémorisé : le fichier des paramètres est illisible.",
    );
    expect(screen.queryByText("Erreur lors du choix du dossier")).not.toBeInTheDocument();
    expect(screen.getByText("/home/lea/Sorties")).toBeInTheDocument();
    expect(startButton()).toBeEnabled();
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
  ])("names the host the core uses: %s", async (host, operator, sentence) => {
    bridge.answer("get_service_info", { base_url: `http://${host}/v1`, host, operator });
    await start();
    await waitFor(() => expect(screen.getByText(sentence)).toBeInTheDocument());
    expect(screen.getByText("Serveur de modèles actuel")).toBeInTheDocument();
  });
});

describe("cancelling a run", () => {
  // The progress panel's button (the dialog's confirm button bears the same name).
  const cancelButton = () =>
    within(document.querySelector<HTMLElement>(".progress-panel")!).getByRole("button", {
      name: "Annuler le traitement",
    });

  // Starts a run that stays under way, with SRT added to the default options.
  async function startRun() {
    const run = bridge.defer("process_video");
    const app = await start();
    await chooseVideo();
    await app.user.click(screen.getByRole("checkbox", { name: /Fichier SRT/ }));
    await app.user.click(startButton());
    bridge.emit("processing-stage", { stage: "translating", progress: 60, message: "Translating" });
    expect(await screen.findByText("60% effectué")).toBeInTheDocument();
    return { ...app, run };
  }

  async function askToCancel(user: ReturnType<typeof renderApp>["user"]) {
    await user.click(cancelButton());
    return screen.findByRole("dialog", { name: "Annuler le traitement ?" });
  }

  it("the progress panel's Annuler asks first, in the danger style", async () => {
    const { user } = await startRun();
    expect(cancelButton()).toHaveTextContent("Annuler");
    expect(cancelButton()).toHaveClass("btn-secondary");
    const dialog = await askToCancel(user);
    expect(dialog).toHaveAccessibleDescription(
      "Les fichiers déjà générés pour cette vidéo seront supprimés.",
    );
    expect(within(dialog).getByRole("button", { name: "Annuler le traitement" })).toHaveClass(
      "btn-danger",
    );
    expect(within(dialog).getByRole("button", { name: "Continuer" })).toHaveClass("btn-secondary");
    expect(bridge.calls("cancel_processing")).toHaveLength(0);
  });

  it("confirmed: one cancel call, back to the video with its options, and a toast", async () => {
    bridge.answer("cancel_processing", true);
    const { user, run } = await startRun();
    const dialog = await askToCancel(user);
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    // The core refuses the pending run once it has stopped it.
    await act(async () => run.reject(PROCESSING_CANCELLED));
    await flush();

    expect(bridge.calls("cancel_processing")).toEqual([{ cmd: "cancel_processing", args: {} }]);
    expect(screen.getByRole("status")).toHaveTextContent(RUN_CANCELLED);
    expect(screen.getByText("Prêt à traduire")).toBeInTheDocument();
    expect(screen.getByText("talk.mp4")).toBeInTheDocument();
    expect(screen.getByRole("checkbox", { name: /Fichier SRT/ })).toBeChecked();
    expect(screen.getByRole("checkbox", { name: /Incrustation vidéo/ })).toBeChecked();
    expect(screen.queryByText("Erreur de traitement")).not.toBeInTheDocument();
    expect(screen.queryByText(PROCESSING_CANCELLED)).not.toBeInTheDocument();
    expect(consoleError).not.toHaveBeenCalledWith("Erreur backend:", PROCESSING_CANCELLED);

    // The same video can be started again.
    bridge.answer("process_video", { srt_path: "/o/talk_fr.srt" });
    await user.click(startButton());
    expect(await screen.findByText("Traduction terminée !")).toBeInTheDocument();
    expect(bridge.calls("process_video")).toHaveLength(2);
  });

  it("the run's refusal may come before the cancel's answer", async () => {
    const cancel = bridge.defer("cancel_processing");
    const { user, run } = await startRun();
    const dialog = await askToCancel(user);
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    await act(async () => run.reject(PROCESSING_CANCELLED));
    expect(screen.getByText("Prêt à traduire")).toBeInTheDocument();
    expect(screen.queryByText("Erreur de traitement")).not.toBeInTheDocument();
    await act(async () => cancel.resolve(true));
    expect(screen.getByRole("status")).toHaveTextContent(RUN_CANCELLED);
    expect(screen.getByText("Prêt à traduire")).toBeInTheDocument();
  });

  it.each([
    ["Continuer", "Continuer"],
    ["the close button", "Fermer la confirmation"],
  ])("%s keeps the run going", async (_name, label) => {
    bridge.answer("cancel_processing", true);
    const { user, run } = await startRun();
    const dialog = await askToCancel(user);
    await user.click(within(dialog).getByRole("button", { name: label }));
    await flush();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(bridge.calls("cancel_processing")).toHaveLength(0);
    expect(screen.getByText("60% effectué")).toBeInTheDocument();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    await act(async () => run.resolve({ video_path: "/o/talk_fr.mp4" }));
    expect(await screen.findByText("Traduction terminée !")).toBeInTheDocument();
  });

  it("a run that ends while the question is open ends as usual; the answer is ignored", async () => {
    bridge.answer("cancel_processing", true);
    const { user, run } = await startRun();
    const dialog = await askToCancel(user);
    await act(async () => run.resolve({ video_path: "/o/talk_fr.mp4" }));
    expect(await screen.findByText("Traduction terminée !")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    await flush();
    expect(bridge.calls("cancel_processing")).toHaveLength(0);
    expect(screen.getByText("Traduction terminée !")).toBeInTheDocument();
    expect(screen.getByText("Vidéo complète")).toBeInTheDocument();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });

  it("a run that fails while the question is open shows its error; the answer is ignored", async () => {
    bridge.answer("cancel_processing", true);
    const { user, run } = await startRun();
    const dialog = await askToCancel(user);
    await act(async () => run.reject("Translation failed: boom"));
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    await flush();
    expect(bridge.calls("cancel_processing")).toHaveLength(0);
    expect(screen.getByText("Translation failed: boom")).toBeInTheDocument();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });

  it("a run that ends just before the core hears the cancel keeps its results", async () => {
    const cancel = bridge.defer("cancel_processing");
    const { user, run } = await startRun();
    const dialog = await askToCancel(user);
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    await act(async () => run.resolve({ video_path: "/o/talk_fr.mp4" }));
    await act(async () => cancel.resolve(false));
    expect(screen.getByText("Traduction terminée !")).toBeInTheDocument();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });

  it("a failing cancel shows an error toast and leaves the run on screen", async () => {
    bridge.fail("cancel_processing", "cancel_processing is not available");
    const { user, run } = await startRun();
    const dialog = await askToCancel(user);
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Impossible d'annuler le traitement: cancel_processing is not available",
    );
    expect(consoleError).toHaveBeenCalledWith(
      "Erreur lors de l'annulation du traitement:",
      "cancel_processing is not available",
    );
    expect(screen.getByText("60% effectué")).toBeInTheDocument();
    expect(cancelButton()).toBeInTheDocument();
    await act(async () => run.resolve({ video_path: "/o/talk_fr.mp4" }));
    expect(await screen.findByText("Traduction terminée !")).toBeInTheDocument();
  });

  it("a second press while the question is open asks only once", async () => {
    const { user } = await startRun();
    await askToCancel(user);
    act(() => cancelButton().click());
    await flush();
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Continuer" }));
    await flush();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });
});

describe("focus and announcements during a run", () => {
  async function startRunning() {
    const run = bridge.defer("process_video");
    const app = await start();
    await chooseVideo();
    await app.user.click(startButton());
    return { ...app, run };
  }

  it("moves focus to the progress heading when the run starts", async () => {
    await startRunning();
    expect(screen.getByRole("heading", { name: "Démarrage..." })).toHaveFocus();
  });

  it("announces the progress politely, once every 10 points", async () => {
    await startRunning();
    const heading = screen.getByRole("heading", { name: "Démarrage..." });
    expect(heading).toHaveAttribute("aria-live", "polite");
    const announced = screen.getByTestId("announced-progress");
    expect(announced).toHaveAttribute("aria-live", "polite");
    // Each event's own percentage shows at once; the announced one moves by tens.
    for (const [progress, said] of [
      [12, "10 % effectués"],
      [19.4, "10 % effectués"],
      [29, "20 % effectués"],
      [31, "30 % effectués"],
      [60, "60 % effectués"],
    ] as const) {
      bridge.emit("processing-stage", { stage: "transcribing", progress, message: "Transcribing" });
      expect(await screen.findByText(`${Math.round(progress)}% effectué`)).toBeInTheDocument();
      expect(announced).toHaveTextContent(said);
    }
  });

  it("moves focus to the results heading when the run ends", async () => {
    const { run } = await startRunning();
    await act(async () => run.resolve({ srt_path: null, vtt_path: null, video_path: "/o/t.mp4" }));
    await flush();
    expect(screen.getByRole("heading", { name: "Traduction terminée !" })).toHaveFocus();
  });

  it("moves focus to the error heading when the run fails", async () => {
    const { run } = await startRunning();
    await act(async () => run.reject("Transcription failed: boom"));
    await flush();
    expect(screen.getByRole("heading", { name: "Erreur de traitement" })).toHaveFocus();
  });

  it("gives focus back to the start button after a cancel", async () => {
    bridge.answer("cancel_processing", true);
    const { user, run } = await startRunning();
    await user.click(
      within(document.querySelector<HTMLElement>(".progress-panel")!).getByRole("button", {
        name: "Annuler le traitement",
      }),
    );
    const dialog = await screen.findByRole("dialog", { name: "Annuler le traitement ?" });
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    await act(async () => run.reject("Processing cancelled"));
    await flush();
    expect(startButton()).toHaveFocus();
  });
});
