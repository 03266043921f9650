import { act, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { deferred, installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import { UNINSTALL_DURING_RUN } from "../../features/ffmpeg/ffmpeg";
import { DELETE_KEY_QUESTION, KEY_DELETED, KEY_SAVED } from "./ApiKeyForm";
import { UNINSTALLED, UNINSTALL_FAILED, UNINSTALL_QUESTION } from "./FfmpegRow";
import { CLEANUP_QUESTION } from "./OldFilesRow";

let bridge: FakeBridge;
let consoleError: MockInstance<typeof console.error>;

beforeEach(() => {
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
  bridge.answer("get_api_key", "sk-old");
});

async function openSettings() {
  const app = renderApp();
  await app.user.click(await waitForMainScreen());
  const dialog = await screen.findByRole("dialog", { name: "Paramètres" });
  await flush();
  return { ...app, dialog };
}

const keyField = () => screen.getByLabelText<HTMLInputElement>("Clé API");
const button = (name: string) =>
  within(screen.getByRole("dialog", { name: "Paramètres" })).getByRole("button", { name });
const question = (title: string) => screen.findByRole("dialog", { name: title });
const toastText = (text: string) => screen.findByText(text);

describe("opening and closing", () => {
  it("opens on the close button with the stored key masked in a monospaced field", async () => {
    await openSettings();
    expect(screen.getByRole("button", { name: "Fermer" })).toHaveFocus();
    expect(keyField()).toHaveValue("sk-old");
    expect(keyField()).toHaveAttribute("type", "password");
    expect(keyField()).toHaveAttribute("id", "api-key-input");
    expect(keyField()).toHaveAttribute("placeholder", "sk-...");
    expect(button("Afficher")).toBeEnabled();
  });

  it("a typed key not saved is replaced on the next opening; the shown choice is kept", async () => {
    const { user } = await openSettings();
    await user.clear(keyField());
    await user.type(keyField(), "sk-typed");
    await user.click(button("Afficher"));
    expect(keyField()).toHaveAttribute("type", "text");
    await user.click(button("Fermer"));
    expect(screen.queryByRole("dialog", { name: "Paramètres" })).not.toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Paramètres" }));
    expect(keyField()).toHaveValue("sk-old");
    expect(keyField()).toHaveAttribute("type", "text");
    expect(button("Masquer")).toBeInTheDocument();
  });

  it.each([
    [
      "Escape",
      async (user: Awaited<ReturnType<typeof openSettings>>["user"]) => user.keyboard("{Escape}"),
    ],
    [
      "the backdrop",
      async (user: Awaited<ReturnType<typeof openSettings>>["user"]) =>
        user.click(screen.getByRole("button", { name: "Fermer les paramètres" })),
    ],
  ])("%s closes it and the focus goes back to the gear", async (_name, close) => {
    const { user } = await openSettings();
    await close(user);
    expect(screen.queryByRole("dialog", { name: "Paramètres" })).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Paramètres" })).toHaveFocus();
  });

  it("Escape on a question asked from the dialog answers the question alone", async () => {
    const { user } = await openSettings();
    await user.click(button("Nettoyer"));
    await question(CLEANUP_QUESTION.title);
    await user.keyboard("{Escape}");
    await waitFor(() =>
      expect(
        screen.queryByRole("dialog", { name: CLEANUP_QUESTION.title }),
      ).not.toBeInTheDocument(),
    );
    expect(screen.getByRole("dialog", { name: "Paramètres" })).toBeInTheDocument();
    expect(bridge.calls("cleanup_output_dir")).toHaveLength(0);
  });

  it("shows the version when it is known", async () => {
    await openSettings();
    expect(await screen.findByText("Version 1.4.0")).toBeInTheDocument();
  });

  it("leaves the version out when it cannot be read", async () => {
    bridge.fail("shell:app.version", "refused");
    await openSettings();
    expect(screen.queryByText(/^Version/)).not.toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith("Failed to get app version:", "refused");
  });
});

describe("enablement", () => {
  it.each([
    ["the stored key with extra spaces", "sk-old", "  sk-old  ", false],
    ["a different key", "sk-old", "sk-new", true],
    ["only spaces", "", "   ", false],
    ["a first key", "", "sk-new", true],
  ])("Enregistrer with %s", async (_name, stored, typed, enabled) => {
    bridge.answer("get_api_key", stored || null);
    const { user } = await openSettings();
    await user.clear(keyField());
    await user.type(keyField(), typed);
    if (enabled) expect(button("Enregistrer")).toBeEnabled();
    else expect(button("Enregistrer")).toBeDisabled();
  });

  it.each([
    ["a stored key", "sk-old", true],
    ["no stored key", null, false],
  ])("Supprimer with %s", async (_name, stored, enabled) => {
    bridge.answer("get_api_key", stored);
    await openSettings();
    if (enabled) expect(button("Supprimer")).toBeEnabled();
    else expect(button("Supprimer")).toBeDisabled();
  });

  it("the key field waits for the settings to load", async () => {
    const key = bridge.defer("get_api_key");
    const app = renderApp();
    await app.user.click(await waitForMainScreen());
    expect(keyField()).toBeDisabled();
    expect(button("Afficher")).toBeDisabled();
    expect(button("Supprimer")).toBeDisabled();
    await act(async () => key.resolve("sk-old"));
    await waitFor(() => expect(keyField()).toBeEnabled());
    expect(keyField()).toHaveValue("sk-old");
  });
});

describe("saving the key", () => {
  it("a key the service accepts is stored trimmed, announced, and the dialog closes", async () => {
    const { user } = await openSettings();
    await user.clear(keyField());
    await user.type(keyField(), "  sk-new ");
    await user.click(button("Enregistrer"));
    expect(await toastText(KEY_SAVED)).toBeInTheDocument();
    expect(screen.queryByRole("dialog", { name: "Paramètres" })).not.toBeInTheDocument();
    expect(bridge.calls("validate_api_key")[0].args).toEqual({ apiKey: "sk-new" });
    expect(bridge.calls("set_api_key")[0].args).toEqual({ apiKey: "sk-new" });
  });

  it("reads Validation... while the service is asked", async () => {
    const answer = bridge.defer("validate_api_key");
    const { user } = await openSettings();
    await user.clear(keyField());
    await user.type(keyField(), "sk-new");
    await user.click(button("Enregistrer"));
    expect(button("Validation...")).toBeDisabled();
    expect(keyField()).toBeDisabled();
    await act(async () => answer.resolve(true));
    expect(await toastText(KEY_SAVED)).toBeInTheDocument();
  });

  it.each([
    [
      "an invalid key",
      (b: FakeBridge) => b.answer("validate_api_key", false),
      "Erreur de sauvegarde: Error: La clé API est invalide.",
    ],
    [
      "a refused validation",
      (b: FakeBridge) => b.fail("validate_api_key", "API key validation failed: timeout"),
      "Erreur de sauvegarde: API key validation failed: timeout",
    ],
    [
      "a refused store",
      (b: FakeBridge) => b.fail("set_api_key", "Keychain locked"),
      "Erreur de sauvegarde: Keychain locked",
    ],
  ])("%s: error toast, the dialog stays with the entry as typed", async (_name, script, text) => {
    script(bridge);
    const { user } = await openSettings();
    await user.clear(keyField());
    await user.type(keyField(), "sk-bad");
    await user.click(button("Enregistrer"));
    expect(await toastText(text)).toBeInTheDocument();
    expect(keyField()).toHaveValue("sk-bad");
    expect(button("Enregistrer")).toBeEnabled();
    expect(consoleError).toHaveBeenCalledWith(
      "Erreur de sauvegarde de la clé API:",
      expect.anything(),
    );
  });
});

describe("deleting the key", () => {
  it("asks first, then deletes, announces and empties the field", async () => {
    const { user } = await openSettings();
    await user.click(button("Supprimer"));
    const q = await question(DELETE_KEY_QUESTION.title);
    expect(within(q).getByText(DELETE_KEY_QUESTION.message)).toBeInTheDocument();
    expect(button("Suppression...")).toBeDisabled();
    await user.click(within(q).getByRole("button", { name: "Supprimer" }));
    expect(await toastText(KEY_DELETED)).toBeInTheDocument();
    expect(bridge.calls("delete_api_key")).toHaveLength(1);
    expect(keyField()).toHaveValue("");
    expect(button("Supprimer")).toBeDisabled();
  });

  it("a cancelled question leaves the key and the field as they were", async () => {
    const { user } = await openSettings();
    await user.click(button("Supprimer"));
    await user.click(
      within(await question(DELETE_KEY_QUESTION.title)).getByRole("button", { name: "Annuler" }),
    );
    await flush();
    expect(bridge.calls("delete_api_key")).toHaveLength(0);
    expect(keyField()).toHaveValue("sk-old");
    expect(button("Supprimer")).toBeEnabled();
  });

  it("a refused deletion says so and leaves the field", async () => {
    bridge.fail("delete_api_key", "Keychain locked");
    const { user } = await openSettings();
    await user.click(button("Supprimer"));
    await user.click(
      within(await question(DELETE_KEY_QUESTION.title)).getByRole("button", { name: "Supprimer" }),
    );
    expect(await toastText("Erreur de suppression: Keychain locked")).toBeInTheDocument();
    expect(keyField()).toHaveValue("sk-old");
  });
});

describe("theme", () => {
  it("flips between light and dark", async () => {
    const { user } = await openSettings();
    expect(screen.getByText("Mode Clair")).toBeInTheDocument();
    await user.click(button("Sombre"));
    expect(screen.getByText("Mode Sombre")).toBeInTheDocument();
    expect(document.documentElement).not.toHaveClass("light");
    await user.click(button("Clair"));
    expect(document.documentElement).toHaveClass("light");
  });
});

describe("FFmpeg", () => {
  it("a system FFmpeg has no uninstall button", async () => {
    await openSettings();
    expect(screen.getByText("Opérationnel - installation système")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Désinstaller FFmpeg" })).not.toBeInTheDocument();
  });

  it("the application's copy can be uninstalled after a question", async () => {
    bridge.answer("get_ffmpeg_status", { installed: true, source: "app", can_uninstall: true });
    const { user } = await openSettings();
    expect(screen.getByText("Opérationnel - installation locale")).toBeInTheDocument();
    await user.click(button("Désinstaller FFmpeg"));
    const q = await question(UNINSTALL_QUESTION.title);
    expect(within(q).getByText(UNINSTALL_QUESTION.message)).toBeInTheDocument();
    await user.click(within(q).getByRole("button", { name: "Désinstaller" }));
    expect(await toastText(UNINSTALLED)).toBeInTheDocument();
    expect(bridge.calls("uninstall_ffmpeg")).toHaveLength(1);
  });

  it("an uninstall refused during a run shows the core's reason", async () => {
    bridge.answer("get_ffmpeg_status", { installed: true, source: "app", can_uninstall: true });
    bridge.fail("uninstall_ffmpeg", UNINSTALL_DURING_RUN);
    const { user } = await openSettings();
    await user.click(button("Désinstaller FFmpeg"));
    await user.click(
      within(await question("Désinstaller FFmpeg ?")).getByRole("button", { name: "Désinstaller" }),
    );
    expect(
      await toastText(
        "Impossible de désinstaller FFmpeg pendant une traduction : attendez qu'elle se termine ou annulez-la.",
      ),
    ).toBeInTheDocument();
    expect(screen.getByText("Opérationnel - installation locale")).toBeInTheDocument();
  });

  it("a refused uninstall reads Echec", async () => {
    bridge.answer("get_ffmpeg_status", { installed: true, source: "app", can_uninstall: true });
    bridge.fail("uninstall_ffmpeg", "FFmpeg uninstall failed: busy");
    const { user } = await openSettings();
    await user.click(button("Désinstaller FFmpeg"));
    await user.click(
      within(await question(UNINSTALL_QUESTION.title)).getByRole("button", {
        name: "Désinstaller",
      }),
    );
    expect(await toastText(UNINSTALL_FAILED)).toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith(
      "Erreur lors de la désinstallation de FFmpeg:",
      "FFmpeg uninstall failed: busy",
    );
  });
});

describe("old files", () => {
  it.each([
    [
      { deleted_files: 3, deleted_dirs: 1, bytes_freed: 1572864 },
      "Nettoyage terminé: 3 fichier(s), 1 dossier(s), 1.5 Mo libérés",
    ],
    [
      { deleted_files: 0, deleted_dirs: 0, bytes_freed: 0 },
      "Nettoyage terminé: 0 fichier(s), 0 dossier(s), 0.0 Mo libérés",
    ],
  ])("a clean-up freeing %o reports it", async (result, text) => {
    bridge.answer("cleanup_output_dir", result);
    const { user } = await openSettings();
    await user.click(button("Nettoyer"));
    const q = await question(CLEANUP_QUESTION.title);
    expect(within(q).getByText(CLEANUP_QUESTION.message)).toBeInTheDocument();
    expect(button("Nettoyage...")).toBeDisabled();
    await user.click(within(q).getByRole("button", { name: "Nettoyer" }));
    expect(await toastText(text)).toBeInTheDocument();
    expect(button("Nettoyer")).toBeEnabled();
  });

  it("a refused clean-up says so; a cancelled one calls nothing", async () => {
    bridge.fail("cleanup_output_dir", "Permission denied");
    const { user } = await openSettings();
    await user.click(button("Nettoyer"));
    await user.click(
      within(await question(CLEANUP_QUESTION.title)).getByRole("button", {
        name: "Annuler",
      }),
    );
    await flush();
    expect(bridge.calls("cleanup_output_dir")).toHaveLength(0);

    await user.click(button("Nettoyer"));
    await user.click(
      within(await question(CLEANUP_QUESTION.title)).getByRole("button", {
        name: "Nettoyer",
      }),
    );
    expect(await toastText("Erreur de nettoyage: Permission denied")).toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith("Erreur nettoyage output:", "Permission denied");
  });
});

describe("updates", () => {
  it("Vérifier stays busy while the update question is open", async () => {
    bridge.answer("shell:updater.check", { available: true, version: "2.0.0", rid: 7 });
    const { user } = await openSettings();
    await user.click(button("Vérifier"));
    const q = await question("Nouvelle version 2.0.0 disponible");
    expect(button("Vérification...")).toBeDisabled();
    await user.click(within(q).getByRole("button", { name: "Annuler" }));
    await waitFor(() => expect(button("Vérifier")).toBeEnabled());
  });

  it("with nothing newer published, says so", async () => {
    const { user } = await openSettings();
    await user.click(button("Vérifier"));
    expect(await toastText("Vous avez déjà la dernière version")).toBeInTheDocument();
    expect(button("Vérifier")).toBeEnabled();
  });

  it("a failing updater ends in the flow's error toast and frees the button", async () => {
    const check = deferred();
    bridge.answer("shell:updater.check", () => check.promise);
    const { user } = await openSettings();
    await user.click(button("Vérifier"));
    expect(button("Vérification...")).toBeDisabled();
    await act(async () => check.reject("Updater unavailable on this platform"));
    expect(
      await toastText("Erreur de mise à jour: Updater unavailable on this platform"),
    ).toBeInTheDocument();
    expect(button("Vérifier")).toBeEnabled();
  });
});
