import { act, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type Args, type FakeBridge } from "../../testing/fakeBridge";
import { Toast, ToastProvider } from "../../components/toast";
import {
  SettingsProvider,
  useSettings,
  type SettingsApi,
  SETTINGS_LOAD_FALLBACK,
  EMPTY_KEY_MESSAGE,
  INVALID_KEY_MESSAGE,
} from "./settings";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

function renderSettings() {
  const api: { current: SettingsApi | null } = { current: null };
  function Probe() {
    api.current = useSettings();
    return null;
  }
  const view = render(
    <ToastProvider>
      <SettingsProvider>
        <Probe />
      </SettingsProvider>
      <Toast />
    </ToastProvider>,
  );
  return { api, view };
}

// A credential store behind the key commands: "chat" and "builtin" are one
// entry unless the test gives the chat server a key of its own.
function keyring(initial: { builtin: string | null; chat?: string | null }) {
  const keys: Record<string, string | null> = { ...initial };
  const slot = (server: unknown) =>
    server === "builtin" || !("chat" in keys)
      ? "builtin"
      : typeof server === "string"
        ? server
        : "chat";
  bridge.answer("get_api_key", (args: Args) => keys[slot(args.server)] ?? null);
  bridge.answer("set_api_key", (args: Args) => {
    keys[slot(args.server)] = typeof args.apiKey === "string" ? args.apiKey : null;
    return null;
  });
  return keys;
}

async function loaded() {
  const r = renderSettings();
  await waitFor(() => expect(r.api.current!.settingsReady).toBe(true));
  return r;
}

describe("settings loading", () => {
  it.each([
    {
      name: "moves a legacy key into the credential store",
      file: { output_dir: "/home/u/Sous-titres", api_key: "sk-legacy" },
      stored: null,
      want: {
        apiKey: "sk-legacy",
        outputDir: "/home/u/Sous-titres",
        setKey: ["sk-legacy"],
        fileAfter: { output_dir: "/home/u/Sous-titres" },
      },
    },
    {
      name: "keeps the credential store's key over the file's and removes the file's",
      file: { api_key: "sk-old" },
      stored: "sk-new",
      want: { apiKey: "sk-new", outputDir: "", setKey: [], fileAfter: {} },
    },
    {
      name: "trims keys from either source",
      file: { api_key: "  sk-spaced \n" },
      stored: "\t ",
      want: { apiKey: "sk-spaced", outputDir: "", setKey: ["sk-spaced"], fileAfter: {} },
    },
    {
      name: "trims the stored key",
      file: {},
      stored: "  sk-stored  ",
      want: { apiKey: "sk-stored", outputDir: "", setKey: [], fileAfter: undefined },
    },
    {
      name: "leaves the folder empty without output_dir",
      file: { other: 1 },
      stored: null,
      want: { apiKey: "", outputDir: "", setKey: [], fileAfter: undefined },
    },
  ])("$name", async ({ file, stored, want }) => {
    bridge.files["settings.json"] = file;
    // The built-in service is the chosen one: its key is the chat key.
    keyring({ builtin: stored });
    const { api } = await loaded();
    expect(api.current).toMatchObject({
      apiKey: want.apiKey,
      outputDir: want.outputDir,
      settingsError: null,
    });
    expect(bridge.calls("set_api_key").map((c) => c.args.apiKey)).toEqual(want.setKey);
    if (want.fileAfter === undefined) expect(bridge.calls("shell:store.save")).toHaveLength(0);
    else expect(bridge.files["settings.json"]).toEqual(want.fileAfter);
  });

  it("moves a legacy key to the built-in service only, whatever servers are chosen", async () => {
    bridge.serviceSettings = { ...bridge.serviceSettings, baseUrl: "http://127.0.0.1:8080/v1" };
    bridge.files["settings.json"] = { api_key: "sk-legacy" };
    const keys = keyring({ builtin: null, chat: "sk-local" });
    const { api } = await loaded();
    expect(bridge.calls("set_api_key").map((c) => c.args)).toEqual([
      { apiKey: "sk-legacy", server: "builtin" },
    ]);
    expect(keys).toEqual({ builtin: "sk-legacy", chat: "sk-local" });
    // The chosen server keeps its own key.
    expect(api.current).toMatchObject({ apiKey: "sk-local", settingsError: null });
    expect(bridge.files["settings.json"]).toEqual({});
  });

  it("only logs a failed removal of the moved key, and keeps the key in use", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.files["settings.json"] = { api_key: "sk-legacy" };
    keyring({ builtin: null });
    bridge.fail("shell:store.save", "disk full");
    const { api } = await loaded();
    expect(api.current).toMatchObject({ apiKey: "sk-legacy", settingsError: null });
    expect(log).toHaveBeenCalledWith("Failed to remove migrated legacy API key:", "disk full");
  });

  it.each([
    ["the settings file cannot be opened", "shell:store.load", "Store not readable", ""],
    ["the credential store cannot be read", "get_api_key", "Secret Service unavailable", "/out"],
    ["the legacy key cannot be moved", "set_api_key", "Secret Service locked", "/out"],
  ])("when %s: the error, its toast, and ready all the same", async (_what, cmd, text, dir) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.files["settings.json"] = { output_dir: "/out", api_key: "sk-legacy" };
    bridge.fail(cmd, text);
    const { api } = await loaded();
    expect(api.current).toMatchObject({ settingsError: text, apiKey: "", outputDir: dir });
    expect(screen.getByRole("alert")).toHaveTextContent(`Erreur paramètres: ${text}`);
    expect(log).toHaveBeenCalledWith("Failed to init settings:", text);
    // The legacy key stays in the file for the next start.
    expect(bridge.files["settings.json"]).toHaveProperty("api_key", "sk-legacy");
  });

  it("gives a French text for a failure without one", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("get_api_key", "");
    const { api } = await loaded();
    expect(api.current!.settingsError).toBe(SETTINGS_LOAD_FALLBACK);
  });

  it("a shell torn down during loading gets no late result and moves nothing", async () => {
    bridge.files["settings.json"] = { api_key: "sk-legacy" };
    const key = bridge.defer("get_api_key");
    const { view } = renderSettings();
    await waitFor(() => expect(bridge.calls("get_api_key")).toHaveLength(1));
    view.unmount();
    await act(async () => key.resolve(null));
    expect(bridge.calls("set_api_key")).toHaveLength(0);
  });
});

describe("saveApiKey", () => {
  it.each([
    ["a blank key", "   ", undefined, new Error(EMPTY_KEY_MESSAGE)],
    ["a key the service refuses", "sk-bad", false, new Error(INVALID_KEY_MESSAGE)],
  ])("refuses %s", async (_what, text, valid, error) => {
    if (valid !== undefined) bridge.answer("validate_api_key", valid);
    const { api } = await loaded();
    await expect(api.current!.saveApiKey(text)).rejects.toEqual(error);
    expect(bridge.calls("set_api_key")).toHaveLength(0);
    expect(api.current!.apiKey).toBe("");
  });

  it("passes the core's refusals on as they came", async () => {
    bridge.fail("validate_api_key", "Network error: timeout");
    const { api } = await loaded();
    await expect(api.current!.saveApiKey("sk-1")).rejects.toBe("Network error: timeout");
    bridge.answer("validate_api_key", true).fail("set_api_key", "Keychain locked");
    await expect(api.current!.saveApiKey("sk-1")).rejects.toBe("Keychain locked");
    expect(api.current!.apiKey).toBe("");
  });

  it("validates and stores the trimmed key, then uses it", async () => {
    const { api } = await loaded();
    await act(() => api.current!.saveApiKey("  sk-good  "));
    expect(bridge.calls("validate_api_key")[0].args).toEqual({ apiKey: "sk-good" });
    expect(bridge.calls("set_api_key")[0].args).toEqual({ apiKey: "sk-good" });
    expect(api.current!.apiKey).toBe("sk-good");
  });
});

describe("deleteApiKey and saveOutputDir", () => {
  it("deletes the key, and keeps it when the core refuses", async () => {
    bridge.answer("get_api_key", "sk-1").fail("delete_api_key", "locked");
    const { api } = await loaded();
    await expect(api.current!.deleteApiKey()).rejects.toBe("locked");
    expect(api.current!.apiKey).toBe("sk-1");
    bridge.answer("delete_api_key", null);
    await act(() => api.current!.deleteApiKey());
    expect(api.current!.apiKey).toBe("");
  });

  it("records the folder in the settings file", async () => {
    const { api } = await loaded();
    await act(() => api.current!.saveOutputDir("/home/u/Vidéos"));
    expect(bridge.files["settings.json"]).toEqual({ output_dir: "/home/u/Vidéos" });
    expect(api.current!.outputDir).toBe("/home/u/Vidéos");
  });

  it("keeps a folder in memory while the settings file cannot be loaded, and tries the file again at each save", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("shell:store.load", "unreadable");
    const { api } = await loaded();
    let saved: boolean | undefined;
    await act(async () => {
      saved = await api.current!.saveOutputDir("/x");
    });
    expect(saved).toBe(false);
    expect(api.current!.outputDir).toBe("/x");
    expect(bridge.calls("shell:store.load")).toHaveLength(2);
    expect(bridge.files["settings.json"]).toBeUndefined();

    // Readable again: the next choice is written.
    bridge = installFakeBridge();
    await act(async () => {
      saved = await api.current!.saveOutputDir("/y");
    });
    expect(saved).toBe(true);
    expect(bridge.files["settings.json"]).toEqual({ output_dir: "/y" });
    expect(api.current!.outputDir).toBe("/y");
  });

  it("passes a save failure on", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge = installFakeBridge().fail("shell:store.save", "disk full");
    const second = await loaded();
    await expect(second.api.current!.saveOutputDir("/x")).rejects.toBe("disk full");
    expect(second.api.current!.outputDir).toBe("");
  });
});

describe("theme", () => {
  it.each([
    ["absent", null, "light"],
    ["dark", '"dark"', "dark"],
    ["light", '"light"', "light"],
  ])("starts from the stored entry (%s)", async (_what, stored, want) => {
    if (stored !== null) window.localStorage.setItem("theme", stored);
    const { api } = await loaded();
    expect(api.current!.theme).toBe(want);
    expect(document.documentElement.classList.contains("light")).toBe(want === "light");
  });

  it("treats an entry that is not JSON as absent, and logs it", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    window.localStorage.setItem("theme", "dark");
    const { api } = await loaded();
    expect(api.current!.theme).toBe("light");
    expect(log).toHaveBeenCalledWith(
      'Impossible de lire la valeur localStorage "theme"',
      expect.anything(),
    );
  });

  it("flips, switches the root class and stores the JSON text", async () => {
    const { api } = await loaded();
    act(() => api.current!.toggleTheme());
    expect(api.current!.theme).toBe("dark");
    expect(document.documentElement).not.toHaveClass("light");
    expect(window.localStorage.getItem("theme")).toBe('"dark"');
    act(() => api.current!.toggleTheme());
    expect(document.documentElement).toHaveClass("light");
    expect(window.localStorage.getItem("theme")).toBe('"light"');
  });

  it("keeps the new theme when it cannot be stored, and logs it", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const { api } = await loaded();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    act(() => api.current!.setTheme("dark"));
    expect(api.current!.theme).toBe("dark");
    expect(document.documentElement).not.toHaveClass("light");
    expect(log).toHaveBeenCalledWith(
      'Impossible d\'écrire la valeur localStorage "theme"',
      expect.any(Error),
    );
  });
});
