import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import { BURN_THESE_SUBTITLES } from "./VideoPanel";
import { videoWithSubtitles } from "./runState";

const VIDEO = "/home/lea/Vidéos/talk.mp4";
const SRT = "/home/lea/Vidéos/talk.fr.srt";
const CUES = [
  { start: 1, end: 3, text: "Bonjour" },
  { start: 4, end: 6, text: "À bientôt" },
];
const JPEG = "data:image/jpeg;base64,/9j/AAAA";

let bridge: FakeBridge;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
  bridge.files["settings.json"] = { output_dir: "/home/lea/Sous-titres" };
  bridge.answer("validate_video_file", null);
  bridge.answer("read_subtitles", { cues: CUES });
});

async function start() {
  const app = renderApp();
  await waitForMainScreen();
  await flush();
  return app;
}

async function drop(paths: string[]) {
  bridge.emit("voxadeo://drag-enter", { paths, position: { x: 1, y: 1 } });
  bridge.emit("voxadeo://drop", { paths, position: { x: 1, y: 1 } });
  await flush();
}

describe("a video and its SubRip file together", () => {
  it("pairs them in either order, and nothing else", () => {
    expect(videoWithSubtitles([VIDEO, SRT])).toEqual({ video: VIDEO, subtitles: SRT });
    expect(videoWithSubtitles(["/a/B.SRT", VIDEO])).toEqual({
      video: VIDEO,
      subtitles: "/a/B.SRT",
    });
    expect(videoWithSubtitles([VIDEO, "/a/b.mp4"])).toBeNull();
    expect(videoWithSubtitles([SRT, "/a/b.srt"])).toBeNull();
    expect(videoWithSubtitles([VIDEO, SRT, "/a/c.mp4"])).toBeNull();
  });

  it("dropped together, they offer the burn without a key and burn that file", async () => {
    const { user } = await start();
    await drop([SRT, VIDEO]);
    expect(await screen.findByText("talk.fr.srt — 2 sous-titres")).toBeInTheDocument();
    // No key stored, and yet the burn may start: no service is called.
    const burn = screen.getByRole("button", { name: BURN_THESE_SUBTITLES });
    expect(burn).toBeEnabled();
    expect(screen.queryByText("Fichier SRT")).not.toBeInTheDocument();
    bridge.answer("burn_existing_subtitles", {
      srt_path: null,
      vtt_path: null,
      video_path: "/o/talk_fr.mp4",
    });
    await user.click(burn);
    await screen.findByText("Traduction terminée !");
    expect(bridge.calls("read_subtitles")[0].args).toEqual({ subtitlesPath: SRT });
    expect(bridge.calls("burn_existing_subtitles")[0].args).toEqual({
      videoPath: VIDEO,
      subtitlesPath: SRT,
      outputDir: "/home/lea/Sous-titres",
      enableBurnIn: true,
    });
    expect(bridge.calls("process_video")).toHaveLength(0);
  });

  it("a broken SubRip file is refused with the core's French reason", async () => {
    const reason = "Fichier SubRip invalide, ligne 6 : numéro de sous-titre attendu.";
    bridge.fail("read_subtitles", reason);
    await start();
    await drop([VIDEO, SRT]);
    expect(await screen.findByText(reason)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: BURN_THESE_SUBTITLES })).not.toBeInTheDocument();
  });
});

describe("the burned subtitles' look", () => {
  it("is kept in the settings, sent with the run, and previewed at the chosen cue", async () => {
    const { user } = await start();
    await drop([VIDEO, SRT]);
    await user.click(await screen.findByRole("button", { name: "Apparence des sous-titres" }));
    // The panel is loaded on demand.
    await user.click(await screen.findByRole("radio", { name: "Grande" }, { timeout: 5000 }));
    await user.click(screen.getByRole("radio", { name: "En haut" }));
    await user.click(screen.getByRole("radio", { name: "Boîte opaque" }));
    await waitFor(() =>
      expect(bridge.files["settings.json"]).toMatchObject({
        burn_in_style: { size: "large", position: "top", background: "box" },
      }),
    );

    await user.selectOptions(screen.getByLabelText("Sous-titre de l’aperçu"), "1");
    bridge.answer("preview_burn_in", { image: JPEG, atSeconds: 5 });
    await user.click(screen.getByRole("button", { name: "Aperçu" }));
    const image = await screen.findByRole("img", { name: "Aperçu de l’incrustation à 0:05" });
    expect(image).toHaveAttribute("src", JPEG);
    // Once drawn, the frame is brought into view, below the fold as it may be.
    const scrolled = vi.fn();
    image.scrollIntoView = scrolled;
    fireEvent.load(image);
    expect(scrolled).toHaveBeenCalledWith(expect.objectContaining({ block: "nearest" }));
    expect(bridge.calls("preview_burn_in")[0].args).toEqual({
      videoPath: VIDEO,
      subtitlesPath: SRT,
      atSeconds: 5,
      burnInStyle: { size: "large", position: "top", background: "box" },
    });

    bridge.answer("burn_existing_subtitles", { video_path: "/o/talk_fr.mp4" });
    await user.click(screen.getByRole("button", { name: BURN_THESE_SUBTITLES }));
    await screen.findByText("Traduction terminée !");
    expect(bridge.calls("burn_existing_subtitles")[0].args.burnInStyle).toEqual({
      size: "large",
      position: "top",
      background: "box",
    });
  });

  it("the default look is not named in a run, as before there were looks", async () => {
    bridge.answer("get_api_key", "sk-1");
    const { user } = await start();
    await drop([VIDEO]);
    bridge.answer("process_video", { video_path: "/o/talk_fr.mp4" });
    await user.click(await screen.findByRole("button", { name: "Lancer la traduction" }));
    await screen.findByText("Traduction terminée !");
    expect(bridge.calls("process_video")[0].args).not.toHaveProperty("burnInStyle");
  });

  it("a preview answer that is not an embedded JPEG is not shown", async () => {
    const { user } = await start();
    await drop([VIDEO]);
    await user.click(await screen.findByRole("button", { name: "Apparence des sous-titres" }));
    bridge.answer("preview_burn_in", { image: "https://example.com/x.jpg", atSeconds: 1 });
    await user.click(await screen.findByRole("button", { name: "Aperçu" }));
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("Aperçu illisible")).toBeInTheDocument();
    expect(screen.queryByRole("img", { name: /Aperçu/ })).not.toBeInTheDocument();
    expect(bridge.calls("preview_burn_in")[0].args).not.toHaveProperty("subtitlesPath");
  });
});
