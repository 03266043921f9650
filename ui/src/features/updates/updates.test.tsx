import { act, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { advance, flush, renderApp } from "../../testing/app";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { UPDATES_BY_PACKAGE_MANAGER, UPDATES_NOT_CONFIGURED } from "./updates";

vi.mock("../main/MainScreen", () => import("../../testing/stubScreens"));
vi.mock("../../app/settings-dialog/SettingsDialog", () => import("../../testing/stubScreens"));

const UPDATE = { available: true, version: "1.5.0", rid: 7, currentVersion: "1.4.0" };

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  vi.useFakeTimers();
});

async function startWindow() {
  const view = renderApp();
  await flush();
  expect(screen.getByRole("button", { name: "Paramètres" })).toBeInTheDocument();
  return view;
}

function question() {
  return screen.queryByRole("dialog", { name: "Nouvelle version 1.5.0 disponible" });
}

describe("automatic update check", () => {
  it("runs 2000 ms after start and shows its failure, though nobody asked", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("shell:updater.check", "Connexion impossible");
    await startWindow();
    await advance(1999);
    expect(bridge.calls("shell:updater.check")).toHaveLength(0);
    await advance(1);
    await flush();
    expect(bridge.calls("shell:updater.check")).toHaveLength(1);
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Erreur de mise à jour: Connexion impossible",
    );
  });

  it.each([
    ["a build without updates", UPDATES_NOT_CONFIGURED],
    ["an installation the package manager updates", UPDATES_BY_PACKAGE_MANAGER],
  ])("stays quiet for %s, which a manual check names", async (_case, reason) => {
    bridge.fail("shell:updater.check", reason);
    await startWindow();
    await advance(2000);
    await flush();
    expect(bridge.calls("shell:updater.check")).toHaveLength(1);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();

    await checkByHand();
    expect(screen.getByRole("alert")).toHaveTextContent(`Erreur de mise à jour: ${reason}`);
  });

  it("says nothing when there is no newer version", async () => {
    await startWindow();
    await advance(2000);
    await flush();
    expect(bridge.calls("shell:updater.check")).toHaveLength(1);
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });

  it("is cancelled when the shell goes before it fires", async () => {
    const { unmount } = await startWindow();
    unmount();
    await advance(5000);
    expect(bridge.calls("shell:updater.check")).toHaveLength(0);
  });

  it("asks on the FFmpeg screen and the question waits, open, for the main screen", async () => {
    const status = bridge.defer("get_ffmpeg_status");
    bridge.answer("shell:updater.check", UPDATE);
    renderApp();
    await advance(2000);
    await flush();
    expect(bridge.calls("shell:updater.check")).toHaveLength(1);
    expect(screen.getByText("Installation...")).toBeInTheDocument();
    expect(question()).not.toBeInTheDocument();

    status.resolve({ installed: true, source: "system", can_uninstall: false });
    await flush();
    expect(question()).toBeInTheDocument();
  });
});

// The settings dialog (a stand-in here) is where a manual check comes from.
async function checkByHand() {
  await click(screen.getByRole("button", { name: "Paramètres" }));
  await click(screen.getByRole("button", { name: "Vérifier" }));
}

async function click(element: HTMLElement) {
  await act(async () => {
    element.click();
  });
  await flush();
}

describe("update flow", () => {
  it("tells a manual check that the version is the latest", async () => {
    await startWindow();
    bridge.answer("shell:updater.check", { available: false, version: "1.4.0", rid: 1 });
    await checkByHand();
    expect(screen.getByRole("status")).toHaveTextContent("Vous avez déjà la dernière version");
  });

  it("is busy for a manual check until the question is answered", async () => {
    bridge.answer("shell:updater.check", UPDATE);
    await startWindow();
    await checkByHand();
    expect(question()).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Vérification..." })).toBeDisabled();
    await click(screen.getByRole("button", { name: "Annuler" }));
    expect(screen.getByRole("button", { name: "Vérifier" })).toBeEnabled();
    expect(bridge.calls("shell:updater.download_and_install")).toHaveLength(0);
  });

  it("installs the accepted update, then restarts", async () => {
    bridge.answer("shell:updater.check", UPDATE);
    await startWindow();
    await advance(2000);
    await flush();
    expect(question()).toHaveAccessibleDescription(
      "Voulez-vous télécharger et installer la mise à jour maintenant ?",
    );
    expect(screen.getByRole("button", { name: "Annuler" })).toBeInTheDocument();
    const install = bridge.defer("shell:updater.download_and_install");
    await act(async () => {
      screen.getByRole("button", { name: "Mettre à jour" }).click();
    });
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent("Téléchargement de la mise à jour...");
    expect(bridge.calls("shell:updater.download_and_install")[0].args).toEqual({ rid: 7 });
    expect(bridge.calls("shell:process.restart")).toHaveLength(0);
    await act(async () => install.resolve(null));
    await flush();
    expect(bridge.calls("shell:process.restart")).toHaveLength(1);
  });

  it("does nothing more when declined", async () => {
    bridge.answer("shell:updater.check", UPDATE);
    await startWindow();
    await advance(2000);
    await flush();
    await act(async () => {
      screen.getByRole("button", { name: "Annuler" }).click();
    });
    await flush();
    expect(bridge.calls("shell:updater.download_and_install")).toHaveLength(0);
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });

  it("shows a failed installation and does not restart", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge
      .answer("shell:updater.check", UPDATE)
      .fail("shell:updater.download_and_install", "Signature mismatch");
    await startWindow();
    await advance(2000);
    await flush();
    await act(async () => {
      screen.getByRole("button", { name: "Mettre à jour" }).click();
    });
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Erreur de mise à jour: Signature mismatch",
    );
    expect(bridge.calls("shell:process.restart")).toHaveLength(0);
    expect(log).toHaveBeenCalledWith(
      "Erreur lors de la vérification des mises à jour:",
      "Signature mismatch",
    );
  });

  it("gives the automatic and a manual check each their own question, one after the other", async () => {
    bridge.answer("shell:updater.check", UPDATE);
    await startWindow();
    await advance(2000);
    await flush();
    expect(question()).toBeInTheDocument();
    await checkByHand();
    expect(bridge.calls("shell:updater.check")).toHaveLength(2);
    expect(
      screen.getAllByRole("dialog", { name: "Nouvelle version 1.5.0 disponible" }),
    ).toHaveLength(1);
    await click(screen.getByRole("button", { name: "Annuler" }));
    expect(question()).toBeInTheDocument();
    await click(screen.getByRole("button", { name: "Annuler" }));
    expect(question()).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Vérifier" })).toBeEnabled();
  });
});
