import { screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LocalModel, ModelList } from "../../lib/bridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import { installFakeBridge, type Args, type FakeBridge } from "../../testing/fakeBridge";
import { footprintText, sizeText, stateText, timeLeftText } from "./modelsText";

let bridge: FakeBridge;

const model = (over: Partial<LocalModel>): LocalModel => ({
  id: "whisper-base",
  kind: "speech",
  source: "catalogue",
  name: "Whisper base",
  description: "Rapide et léger.",
  file: "ggml-base.bin",
  size: 147_951_465,
  memoryMb: 388,
  licence: "MIT",
  state: "absent",
  partialBytes: 0,
  inUse: false,
  ...over,
});

function listOf(models: LocalModel[]): ModelList {
  const chosen = (kind: "speech" | "translation") =>
    models.find((m) => m.kind === kind && m.inUse)?.id ?? null;
  return { models, chosen: { speech: chosen("speech"), translation: chosen("translation") } };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
});

async function openPanel() {
  const app = renderApp();
  await app.user.click(await waitForMainScreen());
  await flush();
  // The lists belong to the service run on this computer.
  await app.user.click(
    within(screen.getByRole("dialog", { name: "Paramètres" })).getByRole("radio", {
      name: "Sur cet ordinateur",
    }),
  );
  // The panel's code loads on demand: the first opening waits for it.
  await screen.findByRole("list", { name: "Reconnaissance vocale" }, { timeout: 10_000 });
  return app;
}

const row = (name: string) =>
  within(screen.getByRole("dialog", { name: "Paramètres" }))
    .getByText(name, { selector: ".local-model-name, .local-model-name span" })
    .closest("li")!;

describe("models panel", () => {
  it("downloads with progress, speed and time left, and cancels keeping the focus", async () => {
    bridge.answer(
      "list_models",
      listOf([model({}), model({ id: "qwen", kind: "translation", name: "Qwen" })]),
    );
    const pending = bridge.defer("download_model");
    const { user } = await openPanel();

    const download = within(row("Whisper base")).getByRole("button", {
      name: "Télécharger Whisper base",
    });
    await user.click(download);
    expect(bridge.calls("download_model")).toEqual([
      { cmd: "download_model", args: { id: "whisper-base" } },
    ]);
    bridge.emit("model-download-progress", {
      id: "whisper-base",
      received: 73_975_732,
      total: 147_951_465,
      bytesPerSecond: 12_300_000,
      secondsLeft: 125,
    });
    const bar = within(row("Whisper base")).getByRole("progressbar", {
      name: "Téléchargement de Whisper base",
    });
    expect(bar).toHaveAttribute("aria-valuenow", "49");
    expect(row("Whisper base")).toHaveTextContent(
      "49 % · 74 Mo sur 148 Mo · 12,3 Mo/s · reste 2 min 05 s",
    );

    const cancel = within(row("Whisper base")).getByRole("button", {
      name: "Annuler Whisper base",
    });
    expect(cancel).toHaveFocus();
    bridge.answer("cancel_model_download", true);
    bridge.answer("list_models", listOf([model({ state: "partial", partialBytes: 73_975_732 })]));
    await user.click(cancel);
    pending.reject("Téléchargement annulé");
    await flush();
    expect(bridge.calls("cancel_model_download")).toEqual([
      { cmd: "cancel_model_download", args: { id: "whisper-base" } },
    ]);
    expect(row("Whisper base")).toHaveTextContent("Interrompu à 74 Mo sur 148 Mo");
    expect(within(row("Whisper base")).queryByRole("alert")).toBeNull();
    expect(
      within(row("Whisper base")).getByRole("button", { name: "Télécharger Whisper base" }),
    ).toHaveFocus();
  });

  it("shows the core's refusal of a download on the model's row", async () => {
    bridge.answer("list_models", listOf([model({})]));
    bridge.fail(
      "download_model",
      "Pas assez d'espace libre pour télécharger « Whisper base » : il faut 213 Mo",
    );
    const { user } = await openPanel();
    await user.click(
      within(row("Whisper base")).getByRole("button", { name: "Télécharger Whisper base" }),
    );
    expect(await within(row("Whisper base")).findByRole("alert")).toHaveTextContent(
      "Pas assez d'espace libre pour télécharger « Whisper base » : il faut 213 Mo",
    );
  });

  it("marks the model in use and chooses another with its radio button", async () => {
    const models = [
      model({ state: "installed", inUse: true }),
      model({ id: "whisper-small", name: "Whisper small", state: "installed" }),
    ];
    bridge.answer("list_models", listOf(models));
    bridge.answer("choose_models", (args: Args) =>
      listOf(models.map((m) => ({ ...m, inUse: m.id === args.speech }))),
    );
    const { user } = await openPanel();
    expect(within(row("Whisper base")).getByRole("radio", { name: "Whisper base" })).toBeChecked();
    expect(row("Whisper base")).toHaveTextContent("En service");

    bridge.answer(
      "list_models",
      listOf(models.map((m) => ({ ...m, inUse: m.id === "whisper-small" }))),
    );
    await user.click(within(row("Whisper small")).getByRole("radio", { name: "Whisper small" }));
    await flush();
    expect(bridge.calls("choose_models")).toEqual([
      { cmd: "choose_models", args: { speech: "whisper-small" } },
    ]);
    expect(
      within(row("Whisper small")).getByRole("radio", { name: "Whisper small" }),
    ).toBeChecked();
    expect(
      within(row("Whisper base")).getByRole("radio", { name: "Whisper base" }),
    ).not.toBeChecked();
  });

  it("draws the latest list when two quick choices' reloads come back in the other order", async () => {
    const models = [
      model({ state: "installed" }),
      model({ id: "qwen", kind: "translation", name: "Qwen", state: "installed" }),
    ];
    const inUse = (ids: string[]) =>
      listOf(models.map((m) => ({ ...m, inUse: ids.includes(m.id) })));
    bridge.answer("list_models", listOf(models));
    bridge.answer("choose_models", () => listOf(models));
    const { user } = await openPanel();

    const first = bridge.defer<ModelList>("list_models");
    const second = bridge.defer<ModelList>("list_models");
    await user.click(within(row("Whisper base")).getByRole("radio", { name: "Whisper base" }));
    await user.click(within(row("Qwen")).getByRole("radio", { name: "Qwen" }));
    await flush();
    second.resolve(inUse(["whisper-base", "qwen"]));
    await flush();
    first.resolve(inUse(["whisper-base"]));
    await flush();

    expect(within(row("Qwen")).getByRole("radio", { name: "Qwen" })).toBeChecked();
    expect(row("Qwen")).toHaveTextContent("En service");
    expect(within(row("Whisper base")).getByRole("radio", { name: "Whisper base" })).toBeChecked();
  });

  it("adds a file of the user's through the file dialog, or shows why it was refused", async () => {
    bridge.answer("shell:dialog.open", "/home/moi/notes.txt");
    bridge.fail(
      "add_model_file",
      "Ce fichier n'est pas un modèle de traduction au format GGUF : /home/moi/notes.txt",
    );
    const { user } = await openPanel();
    const translation = screen.getByRole("group", { name: "Traduction" });
    await user.click(within(translation).getByRole("button", { name: "Utiliser un fichier…" }));
    await flush();
    expect(bridge.calls("add_model_file")).toEqual([
      { cmd: "add_model_file", args: { path: "/home/moi/notes.txt", kind: "translation" } },
    ]);
    expect(within(translation).getByRole("alert")).toHaveTextContent(
      "Ce fichier n'est pas un modèle de traduction au format GGUF",
    );
  });

  it("removes a downloaded model only once confirmed", async () => {
    bridge.answer("list_models", listOf([model({ state: "installed" })]));
    bridge.answer("remove_model", null);
    const { user } = await openPanel();
    await user.click(
      within(row("Whisper base")).getByRole("button", { name: "Supprimer Whisper base" }),
    );
    const question = await screen.findByRole("dialog", { name: "Supprimer le modèle ?" });
    expect(question).toHaveTextContent("Whisper base (148 Mo) sera supprimé de cet ordinateur.");
    await user.click(within(question).getByRole("button", { name: "Supprimer" }));
    await waitFor(() =>
      expect(bridge.calls("remove_model")).toEqual([
        { cmd: "remove_model", args: { id: "whisper-base" } },
      ]),
    );
  });
});

describe("models panel texts", () => {
  it("writes sizes, times and states the French way", () => {
    const cases: [string, string][] = [
      [sizeText(77_691_713), "78 Mo"],
      [sizeText(1_624_555_275), "1,6 Go"],
      [timeLeftText(45.4), "45 s"],
      [timeLeftText(125), "2 min 05 s"],
      [timeLeftText(3720), "1 h 02 min"],
      [footprintText(model({})), "148 Mo · mémoire ≈ 388 Mo"],
      [footprintText(model({ source: "file", memoryMb: null })), "148 Mo"],
      [stateText(model({ state: "installed", inUse: true })), "En service"],
      [stateText(model({ state: "missing" })), "Fichier introuvable"],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });
});
