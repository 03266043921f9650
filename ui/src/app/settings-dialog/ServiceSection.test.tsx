import { screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ServiceSettings } from "../../lib/bridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import {
  BUILTIN_SETTINGS,
  installFakeBridge,
  type Args,
  type FakeBridge,
} from "../../testing/fakeBridge";
import {
  FIELD_LABELS,
  GROUPED_LABEL,
  GROUPED_NOTE,
  SAVE_BUTTON,
  SERVICE_SAVED,
  TEST_BUTTON,
} from "./ServiceSection";
import { PRESETS } from "./serviceChoice";

let bridge: FakeBridge;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
});

const LOCAL: ServiceSettings = {
  baseUrl: "http://127.0.0.1:8080/v1",
  textModel: "qwen",
  transcriptionUrl: "http://127.0.0.1:8081/v1",
  audioModel: "whisper",
  maxUploadMb: null,
};

// Keys stored per server, as the core keeps them: the chat server's, and
// the transcription server's under "transcription".
function storeKeys(chat: string | null, transcription: string | null = null) {
  bridge.answer("get_api_key", (args: Args) =>
    args.server === "transcription" ? transcription : chat,
  );
}

async function openSettings() {
  const app = renderApp();
  await app.user.click(await waitForMainScreen());
  await flush();
  return app;
}

const dialog = () => screen.getByRole("dialog", { name: "Paramètres" });
const field = (name: keyof typeof FIELD_LABELS) =>
  within(dialog()).getByLabelText<HTMLInputElement>(FIELD_LABELS[name]);
const preset = (label: string) => within(dialog()).getByRole("radio", { name: label });
const button = (name: string) => within(dialog()).getByRole("button", { name });
const offered = (name: keyof typeof FIELD_LABELS) => {
  const list = field(name).list;
  return list ? [...list.querySelectorAll("option")].map((o) => o.value) : [];
};
const values = () => ({
  baseUrl: field("baseUrl").value,
  textModel: field("textModel").value,
  transcriptionUrl: field("transcriptionUrl").value,
  audioModel: field("audioModel").value,
});

describe("presets", () => {
  it("the built-in service is chosen by default, its values in the fields, above the key", async () => {
    await openSettings();
    expect(preset("Service intégré")).toBeChecked();
    expect(values()).toEqual({
      baseUrl: BUILTIN_SETTINGS.baseUrl,
      textModel: "voxa-text",
      transcriptionUrl: "",
      audioModel: "voxa-audio",
    });
    expect(field("maxUploadMb")).toHaveValue("");
    expect(field("maxUploadMb")).toHaveAttribute("placeholder", "25");
    const key = screen.getByLabelText("Clé API");
    expect(field("audioModel").compareDocumentPosition(key)).toBe(Node.DOCUMENT_POSITION_FOLLOWING);
  });

  it.each([
    [
      "OpenAI",
      {
        baseUrl: "https://api.openai.com/v1",
        textModel: "gpt-4o-mini",
        transcriptionUrl: "",
        audioModel: "whisper-1",
      },
    ],
    [
      "Serveurs locaux",
      // The models are kept as a starting point: local servers answer any name.
      {
        baseUrl: "http://127.0.0.1:8080/v1",
        textModel: "voxa-text",
        transcriptionUrl: "http://127.0.0.1:8081/v1",
        audioModel: "voxa-audio",
      },
    ],
  ])("%s fills the fields, which stay editable", async (label, wanted) => {
    const { user } = await openSettings();
    await user.click(preset(label));
    expect(values()).toEqual(wanted);
    await user.clear(field("textModel"));
    await user.type(field("textModel"), "my-model");
    expect(preset(label)).toBeChecked();
  });

  it("a typed address turns the choice into Personnalisé; Service intégré puts everything back", async () => {
    const { user } = await openSettings();
    await user.click(preset("OpenAI"));
    await user.type(field("baseUrl"), "x");
    expect(preset("Personnalisé")).toBeChecked();
    await user.click(preset("Service intégré"));
    expect(values().baseUrl).toBe(BUILTIN_SETTINGS.baseUrl);
    expect(values().audioModel).toBe("voxa-audio");
  });

  it("the saved choice opens on its preset", async () => {
    bridge.serviceSettings = { ...LOCAL };
    await openSettings();
    expect(preset("Serveurs locaux")).toBeChecked();
    expect(values().textModel).toBe("qwen");
  });

  it("offers the four choices in order, reachable by the keyboard", async () => {
    const { user } = await openSettings();
    const radios = within(dialog()).getAllByRole("radio");
    expect(radios.map((r) => r.closest("label")!.textContent)).toEqual(PRESETS.map((p) => p.label));
    radios[0].focus();
    await user.keyboard("{ArrowRight}");
    expect(preset("OpenAI")).toBeChecked();
    expect(preset("OpenAI")).toHaveFocus();
    expect(values().baseUrl).toBe("https://api.openai.com/v1");
  });
});

describe("saving", () => {
  it("sends the fields, announces it, and the card then names the new servers", async () => {
    const { user } = await openSettings();
    await user.click(preset("Serveurs locaux"));
    await user.type(field("maxUploadMb"), "12,5");
    await user.click(button(SAVE_BUTTON));
    expect(await screen.findByText(SERVICE_SAVED)).toBeInTheDocument();
    expect(bridge.calls("set_service_settings")[0].args).toEqual({
      settings: {
        baseUrl: "http://127.0.0.1:8080/v1",
        textModel: "voxa-text",
        transcriptionUrl: "http://127.0.0.1:8081/v1",
        audioModel: "voxa-audio",
        maxUploadMb: 12.5,
      },
    });
    expect(
      screen.getByText("Transcription sur 127.0.0.1:8081, traduction sur 127.0.0.1:8080."),
    ).toBeInTheDocument();
  });

  it("an empty transcription address and limit go as null", async () => {
    bridge.serviceSettings = { ...LOCAL, maxUploadMb: 40 };
    const { user } = await openSettings();
    await user.clear(field("transcriptionUrl"));
    await user.clear(field("maxUploadMb"));
    await user.click(button(SAVE_BUTTON));
    await screen.findByText(SERVICE_SAVED);
    expect(bridge.calls("set_service_settings")[0].args).toMatchObject({
      settings: { transcriptionUrl: null, maxUploadMb: null },
    });
  });

  it("shows the core's refusal in the section and keeps what was typed", async () => {
    const refusal = "L'adresse du serveur de chat doit commencer par http:// ou https://.";
    bridge.fail("set_service_settings", refusal);
    const { user } = await openSettings();
    await user.clear(field("baseUrl"));
    await user.type(field("baseUrl"), "ftp://x");
    await user.click(button(SAVE_BUTTON));
    expect(await within(dialog()).findByRole("alert")).toHaveTextContent(refusal);
    expect(field("baseUrl")).toHaveValue("ftp://x");
    expect(screen.queryByText(SERVICE_SAVED)).not.toBeInTheDocument();
    // The refusal goes once the field changes again.
    await user.type(field("baseUrl"), "y");
    expect(within(dialog()).queryByRole("alert")).not.toBeInTheDocument();
  });

  it("a limit that is not a positive number is refused before the core is asked", async () => {
    const { user } = await openSettings();
    await user.type(field("maxUploadMb"), "-3");
    await user.click(button(SAVE_BUTTON));
    expect(within(dialog()).getByRole("alert")).toHaveTextContent(
      "La taille maximale d'envoi doit être un nombre de Mo positif.",
    );
    expect(bridge.calls("set_service_settings")).toHaveLength(0);
  });

  it("reads the chat key of the newly chosen server", async () => {
    storeKeys("sk-builtin");
    const { user } = await openSettings();
    expect(screen.getByLabelText("Clé API")).toHaveValue("sk-builtin");
    storeKeys(null);
    await user.click(preset("Serveurs locaux"));
    await user.click(button(SAVE_BUTTON));
    await screen.findByText(SERVICE_SAVED);
    await waitFor(() => expect(screen.getByLabelText("Clé API")).toHaveValue(""));
  });
});

describe("the transcription server's own key", () => {
  it.each([
    ["no transcription server", "", false],
    ["the chat server's address again", "http://127.0.0.1:8080/v2", false],
    ["another port on the same machine", "http://127.0.0.1:8081/v1", true],
    ["another host", "https://speech.example.org/v1", true],
  ])("with %s (%s), a key field of its own: %s", async (_name, url, shown) => {
    bridge.serviceSettings = { ...LOCAL, transcriptionUrl: null };
    const { user } = await openSettings();
    if (url !== "") await user.type(field("transcriptionUrl"), url);
    const own = within(dialog()).queryByLabelText(FIELD_LABELS.transcriptionKey);
    if (shown) expect(own).toBeInTheDocument();
    else expect(own).not.toBeInTheDocument();
  });

  it("is stored for the transcription server after the settings, and deleted when emptied", async () => {
    const { user } = await openSettings();
    await user.clear(field("transcriptionUrl"));
    await user.type(field("transcriptionUrl"), "https://speech.example.org/v1");
    await user.type(field("transcriptionKey"), "sk-speech");
    // What the store holds once the key is saved.
    storeKeys(null, "sk-speech");
    await user.click(button(SAVE_BUTTON));
    await screen.findByText(SERVICE_SAVED);
    const order = bridge.log.map((c) => c.cmd);
    expect(order.indexOf("set_service_settings")).toBeLessThan(order.indexOf("set_api_key"));
    expect(bridge.calls("set_api_key")[0].args).toEqual({
      apiKey: "sk-speech",
      server: "transcription",
    });

    await user.keyboard("{Escape}");
    await user.click(screen.getByRole("button", { name: "Paramètres" }));
    expect(field("transcriptionKey")).toHaveValue("sk-speech");
    await user.clear(field("transcriptionKey"));
    await user.click(button(SAVE_BUTTON));
    await waitFor(() => expect(bridge.calls("delete_api_key")).toHaveLength(1));
    expect(bridge.calls("delete_api_key")[0].args).toEqual({ server: "transcription" });
  });
});

describe("testing the connection", () => {
  it("offers the models each server lists in its model field", async () => {
    bridge.serviceSettings = { ...LOCAL };
    bridge.answer("list_service_models", (args: Args) =>
      args.url === LOCAL.baseUrl ? { models: ["qwen", "llama"] } : { models: ["whisper-tiny"] },
    );
    const { user } = await openSettings();
    await user.click(button(TEST_BUTTON));
    const results = await within(dialog()).findByRole("list", { name: "Résultat du test" });
    expect(results).toHaveTextContent("Serveur de chat : joignable. Modèles : qwen, llama.");
    expect(results).toHaveTextContent(
      "Serveur de transcription : joignable. Modèles : whisper-tiny.",
    );
    expect(offered("textModel")).toEqual(["qwen", "llama"]);
    expect(offered("audioModel")).toEqual(["whisper-tiny"]);
    expect(bridge.calls("list_service_models").map((c) => c.args.url)).toEqual([
      LOCAL.baseUrl,
      LOCAL.transcriptionUrl,
    ]);
  });

  it("tests the fields as typed, before they are saved, and one server asked once", async () => {
    bridge.answer("list_service_models", { models: ["gpt-4o-mini", "whisper-1"] });
    const { user } = await openSettings();
    await user.click(preset("OpenAI"));
    await user.click(button(TEST_BUTTON));
    await within(dialog()).findByRole("list", { name: "Résultat du test" });
    expect(bridge.calls("list_service_models")).toHaveLength(1);
    expect(bridge.calls("list_service_models")[0].args.url).toBe("https://api.openai.com/v1");
    // One server does both: its names go to both fields.
    expect(offered("audioModel")).toEqual(["gpt-4o-mini", "whisper-1"]);
    expect(bridge.calls("set_service_settings")).toHaveLength(0);
  });

  it("a transcription server without a model list is not a failure", async () => {
    bridge.serviceSettings = { ...LOCAL };
    bridge.answer("list_service_models", (args: Args) =>
      args.url === LOCAL.baseUrl ? { models: ["qwen"] } : { models: null },
    );
    const { user } = await openSettings();
    await user.click(button(TEST_BUTTON));
    const results = await within(dialog()).findByRole("list", { name: "Résultat du test" });
    const line = within(results).getByText(/^Serveur de transcription/);
    expect(line).toHaveTextContent(
      "Serveur de transcription : joignable, sans liste de modèles (normal pour un serveur de transcription).",
    );
    expect(line).toHaveClass("settings-test-ok");
    expect(offered("audioModel")).toEqual([]);
  });

  it.each([
    ["unreachable", "Serveur injoignable : Couldn't connect to server"],
    ["a refused key", "Clé API refusée par le serveur (401 Unauthorized)."],
    [
      "no OpenAI-compatible answer",
      "Réponse inattendue du serveur : ce n'est pas une liste de modèles compatible OpenAI.",
    ],
  ])("%s: says what failed, in the failure colour", async (_name, reason) => {
    bridge.fail("list_service_models", reason);
    const { user } = await openSettings();
    await user.click(button(TEST_BUTTON));
    const line = await within(dialog()).findByText(`Serveur de chat : ${reason}`);
    expect(line).toHaveClass("settings-test-failed");
    expect(offered("textModel")).toEqual([]);
    expect(button(TEST_BUTTON)).toBeEnabled();
  });

  it.each([
    ["the stored key to its own server", BUILTIN_SETTINGS.baseUrl, null, "sk-stored"],
    ["no stored key to another server", "https://api.openai.com/v1", null, undefined],
    ["a typed key to the server typed", "https://api.openai.com/v1", "sk-typed", "sk-typed"],
    ["no key in clear text to another machine", "http://10.0.0.5:8080/v1", "sk-typed", undefined],
    [
      "a typed key in clear text on this machine",
      "http://localhost:8080/v1",
      "sk-typed",
      "sk-typed",
    ],
  ])("sends %s", async (_name, url, typed, sent) => {
    storeKeys("sk-stored");
    const { user } = await openSettings();
    await user.clear(field("baseUrl"));
    await user.type(field("baseUrl"), url);
    if (typed !== null) {
      await user.clear(screen.getByLabelText("Clé API"));
      await user.type(screen.getByLabelText("Clé API"), typed);
    }
    await user.click(button(TEST_BUTTON));
    await within(dialog()).findByRole("list", { name: "Résultat du test" });
    expect(bridge.calls("list_service_models")[0].args.apiKey).toBe(sent);
  });

  it("sends the transcription server its own key", async () => {
    bridge.serviceSettings = { ...LOCAL, transcriptionUrl: "http://localhost:8081/v1" };
    storeKeys("sk-chat", "sk-speech");
    const { user } = await openSettings();
    await waitFor(() => expect(field("transcriptionKey")).toHaveValue("sk-speech"));
    await user.click(button(TEST_BUTTON));
    await within(dialog()).findByRole("list", { name: "Résultat du test" });
    const sent = Object.fromEntries(
      bridge.calls("list_service_models").map((c) => [String(c.args.url), c.args.apiKey]),
    );
    expect(sent).toEqual({
      "http://127.0.0.1:8080/v1": "sk-chat",
      "http://localhost:8081/v1": "sk-speech",
    });
  });
});

describe("grouped requests", () => {
  const grouped = () => within(dialog()).getByRole("checkbox", { name: GROUPED_LABEL });

  it("stay off and unchosen for a user who changes nothing, whatever the preset", async () => {
    const { user } = await openSettings();
    expect(grouped()).not.toBeChecked();
    expect(grouped()).toHaveAccessibleDescription(GROUPED_NOTE);
    await user.click(preset("OpenAI"));
    expect(grouped()).not.toBeChecked();
    await user.click(button(SAVE_BUTTON));
    await screen.findByText(SERVICE_SAVED);
    // Left out, so the core applies the chosen servers' default.
    expect(bridge.calls("set_service_settings")[0].args.settings).not.toHaveProperty(
      "groupedRequests",
    );
  });

  it("a choice is sent as made and shown again on the next opening", async () => {
    bridge.serviceSettings = { ...LOCAL, groupedRequests: true };
    const { user } = await openSettings();
    expect(grouped()).toBeChecked();
    await user.click(grouped());
    await user.click(button(SAVE_BUTTON));
    await screen.findByText(SERVICE_SAVED);
    expect(bridge.calls("set_service_settings")[0].args.settings).toMatchObject({
      groupedRequests: false,
    });
    expect(grouped()).not.toBeChecked();
  });
});
