import { screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ServiceSettings } from "../../lib/bridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import { installFakeBridge, type Args, type FakeBridge } from "../../testing/fakeBridge";

const VIDEO = "/home/lea/Vidéos/talk.mp4";
const KEY_HINT = "Configurez votre clé API dans les paramètres pour commencer";

let bridge: FakeBridge;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
  bridge.files["settings.json"] = { output_dir: "/home/lea/Sous-titres" };
});

function choose(settings: Partial<ServiceSettings>) {
  bridge.serviceSettings = { ...bridge.serviceSettings, ...settings };
}

function storeKeys(chat: string | null, transcription: string | null = null) {
  bridge.answer("get_api_key", (args: Args) =>
    args.server === "transcription" ? transcription : chat,
  );
}

async function startWithVideo() {
  const app = renderApp();
  const settingsButton = await waitForMainScreen();
  await flush();
  bridge.emit("voxadeo://drop", { paths: [VIDEO], position: { x: 1, y: 1 } });
  await screen.findByText("Prêt à traduire");
  await app.user.click(screen.getByRole("checkbox", { name: /Fichier SRT/ }));
  return { ...app, settingsButton };
}

const startButton = () => screen.getByRole("button", { name: "Lancer la traduction" });

describe("a chat server that needs no key", () => {
  it("without a key: no key pill, no amber gear, no hint, and the run starts with an empty key", async () => {
    choose({ baseUrl: "http://127.0.0.1:8080/v1" });
    bridge.answer("process_video", { srt_path: "/o/a_fr.srt" });
    const { user, settingsButton } = await startWithVideo();
    await waitFor(() => expect(settingsButton).not.toHaveClass("settings-button-warning"));
    expect(screen.queryByText("Clé API requise")).not.toBeInTheDocument();
    expect(screen.queryByText("Clé API configurée")).not.toBeInTheDocument();
    expect(screen.queryByText(KEY_HINT)).not.toBeInTheDocument();
    await user.click(startButton());
    await waitFor(() => expect(bridge.calls("process_video")).toHaveLength(1));
    expect(bridge.calls("process_video")[0].args.apiKey).toBe("");
  });

  it("a server that needs one still asks for it", async () => {
    choose({ baseUrl: "https://llm.example.org/v1" });
    const { settingsButton } = await startWithVideo();
    expect(settingsButton).toHaveClass("settings-button-warning");
    expect(screen.getByText("Clé API requise")).toBeInTheDocument();
    expect(screen.getByText(KEY_HINT)).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
  });

  it("while the core has not said, a key is required", async () => {
    choose({ baseUrl: "http://127.0.0.1:8080/v1" });
    bridge.defer("get_service_info");
    const { settingsButton } = await startWithVideo();
    expect(settingsButton).toHaveClass("settings-button-warning");
    expect(startButton()).toBeDisabled();
  });
});

describe("the keys a run gets", () => {
  // The core takes each server's key itself; the page's key goes with the
  // chat server it was read for, and no transcription key is sent.
  it.each([
    ["one server", {}, "sk-chat", null],
    [
      "a transcription server of its own with a key",
      { transcriptionUrl: "https://speech.example.org/v1" },
      "sk-chat",
      "sk-speech",
    ],
    [
      "a transcription server of its own without a key",
      { transcriptionUrl: "http://127.0.0.1:8081/v1" },
      "sk-chat",
      null,
    ],
  ])("%s", async (_name, settings, chatKey, ownKey) => {
    choose(settings);
    storeKeys(chatKey, ownKey);
    bridge.answer("process_video", { srt_path: "/o/a_fr.srt" });
    const { user } = await startWithVideo();
    await user.click(startButton());
    await waitFor(() => expect(bridge.calls("process_video")).toHaveLength(1));
    const args = bridge.calls("process_video")[0].args;
    expect(args.apiKey).toBe(chatKey);
    expect(args.apiKeyServer).toBe(bridge.serviceSettings.baseUrl);
    expect("transcriptionApiKey" in args).toBe(false);
  });
});

describe("the service card", () => {
  it.each([
    [
      "two hosts",
      { baseUrl: "https://llm.example.org/v1", transcriptionUrl: "http://127.0.0.1:8081/v1" },
      "Transcription sur 127.0.0.1, traduction sur llm.example.org.",
    ],
    [
      "two ports of one machine",
      { baseUrl: "http://127.0.0.1:8080/v1", transcriptionUrl: "http://127.0.0.1:8081/v1" },
      "Transcription sur 127.0.0.1:8081, traduction sur 127.0.0.1:8080.",
    ],
    [
      "one server named twice",
      { baseUrl: "https://api.openai.com/v1", transcriptionUrl: "https://api.openai.com/v1" },
      "API hébergée sur api.openai.com.",
    ],
  ])("names %s", async (_name, settings, sentence) => {
    choose(settings);
    renderApp();
    await waitForMainScreen();
    expect(await screen.findByText(sentence)).toBeInTheDocument();
  });
});
