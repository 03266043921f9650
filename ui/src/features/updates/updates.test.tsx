import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { advance, flush, loadOnDemandPanels, renderApp } from "../../testing/app";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { ConfirmDialog, ConfirmProvider } from "../../components/confirm";
import { Toast, ToastProvider } from "../../components/toast";
import {
  UPDATE_CANCELS_RUN,
  UPDATE_QUESTION,
  UPDATES_BY_PACKAGE_MANAGER,
  UPDATES_NOT_CONFIGURED,
  UpdatesProvider,
  useUpdates,
} from "./updates";

vi.mock("../main/MainScreen", () => import("../../testing/stubScreens"));
vi.mock("../../app/settings-dialog/SettingsDialog", () => import("../../testing/stubScreens"));

const UPDATE = { available: true, version: "1.5.0", rid: 7, currentVersion: "1.4.0" };

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  vi.useFakeTimers();
});

async function startWindow() {
  await loadOnDemandPanels();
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

  it("asks one question only when a manual check comes while the automatic one is open", async () => {
    bridge.answer("shell:updater.check", UPDATE);
    await startWindow();
    await advance(2000);
    await flush();
    expect(question()).toBeInTheDocument();
    await checkByHand();
    expect(bridge.calls("shell:updater.check")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Vérification..." })).toBeDisabled();
    await click(screen.getByRole("button", { name: "Annuler" }));
    expect(question()).not.toBeInTheDocument();
    await flush();
    expect(question()).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Vérifier" })).toBeEnabled();
    // Once it has ended, a new check asks again.
    await click(screen.getByRole("button", { name: "Vérifier" }));
    expect(bridge.calls("shell:updater.check")).toHaveLength(2);
    expect(question()).toBeInTheDocument();
  });

  it("asks nothing new for a manual check made while the automatic check is in flight", async () => {
    const check = bridge.defer("shell:updater.check");
    await startWindow();
    await advance(2000);
    await flush();
    await checkByHand();
    expect(bridge.calls("shell:updater.check")).toHaveLength(1);
    await act(async () => check.resolve(UPDATE));
    await flush();
    expect(
      screen.getAllByRole("dialog", { name: "Nouvelle version 1.5.0 disponible" }),
    ).toHaveLength(1);
  });
});

describe("update during a run", () => {
  function Harness({ running }: { running: boolean }) {
    return (
      <ToastProvider>
        <ConfirmProvider>
          <UpdatesProvider runInProgress={() => running}>
            <CheckButton />
            <ConfirmDialog />
            <Toast />
          </UpdatesProvider>
        </ConfirmProvider>
      </ToastProvider>
    );
  }
  function CheckButton() {
    const { checkForUpdates } = useUpdates();
    return (
      <button type="button" onClick={() => void checkForUpdates(true)}>
        Vérifier
      </button>
    );
  }

  it("says the translation will be cancelled, and cancels it before the restart", async () => {
    bridge
      .answer("shell:updater.check", UPDATE)
      .answer("shell:updater.download_and_install", null)
      .answer("cancel_processing", true);
    render(<Harness running />);
    await click(screen.getByRole("button", { name: "Vérifier" }));
    expect(question()).toHaveAccessibleDescription(`${UPDATE_QUESTION} ${UPDATE_CANCELS_RUN}`);
    // Nothing is stopped while the question is open.
    expect(bridge.calls("cancel_processing")).toHaveLength(0);
    await click(screen.getByRole("button", { name: "Mettre à jour" }));
    await flush();
    expect(bridge.calls("shell:updater.download_and_install")).toHaveLength(1);
    expect(bridge.calls("cancel_processing")).toHaveLength(1);
    expect(bridge.calls("shell:process.restart")).toHaveLength(1);
    const at = (cmd: string) => bridge.log.findIndex((c) => c.cmd === cmd);
    expect(at("cancel_processing")).toBeLessThan(at("shell:process.restart"));
  });

  it("leaves the run alone when the update is declined, and asks plainly without a run", async () => {
    bridge.answer("shell:updater.check", UPDATE);
    const { unmount } = render(<Harness running />);
    await click(screen.getByRole("button", { name: "Vérifier" }));
    await click(screen.getByRole("button", { name: "Annuler" }));
    expect(bridge.calls("cancel_processing")).toHaveLength(0);
    expect(bridge.calls("shell:process.restart")).toHaveLength(0);
    unmount();

    render(<Harness running={false} />);
    await click(screen.getByRole("button", { name: "Vérifier" }));
    expect(question()).toHaveAccessibleDescription(UPDATE_QUESTION);
  });
});
