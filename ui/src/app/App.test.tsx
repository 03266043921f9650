import { screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { advance, renderApp, waitForMainScreen } from "../testing/app";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { ErrorBoundary } from "./ErrorBoundary";
import { Shell } from "./App";

vi.mock("../features/main/MainScreen", () => import("../testing/stubScreens"));
vi.mock("./settings-dialog/SettingsDialog", () => import("../testing/stubScreens"));

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

// Throws while armed: React draws a failed tree a second time before giving up.
let armed = true;
function Fuse() {
  const [lit, setLit] = useState(false);
  if (lit && armed) throw new Error("drawing failed");
  return (
    <button type="button" onClick={() => setLit(true)}>
      Allumer
    </button>
  );
}

describe("error boundary", () => {
  it("replaces the window with its panel, and Réessayer repeats the whole start-up", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    armed = true;
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    render(
      <ErrorBoundary>
        <Shell />
        <Fuse />
      </ErrorBoundary>,
    );
    await waitForMainScreen();
    expect(bridge.calls("get_ffmpeg_status")).toHaveLength(1);
    expect(bridge.calls("shell:store.load")).toHaveLength(1);

    await user.click(screen.getByRole("button", { name: "Allumer" }));
    const panel = screen.getByRole("alert");
    expect(panel).toHaveTextContent("Erreur inattendue");
    expect(panel).toHaveTextContent(
      "L'interface a rencontré une erreur. Redémarrez l'application si le problème persiste.",
    );
    expect(screen.queryByRole("button", { name: "Paramètres" })).not.toBeInTheDocument();
    expect(log).toHaveBeenCalledWith("Interface error:", expect.any(Error), expect.anything());

    armed = false;
    const checksBefore = bridge.calls("shell:updater.check").length;
    const status = bridge.defer("get_ffmpeg_status");
    await user.click(screen.getByRole("button", { name: "Réessayer" }));
    expect(screen.getByText("Installation...")).toBeInTheDocument();
    status.resolve({ installed: true, source: "system", can_uninstall: false });
    await waitForMainScreen();
    expect(bridge.calls("get_ffmpeg_status")).toHaveLength(2);
    expect(bridge.calls("shell:store.load")).toHaveLength(2);
    // The delayed update check is armed again too.
    await advance(2000);
    expect(bridge.calls("shell:updater.check")).toHaveLength(checksBefore + 1);
  });
});

describe("frame", () => {
  it("shows the header with the wordmark, the theme button and the settings button", async () => {
    const { user } = renderApp();
    await waitForMainScreen();
    expect(screen.getByRole("img", { name: "Voxadeo" })).toBeInTheDocument();
    // A fresh installation starts light.
    expect(document.documentElement).toHaveClass("light");
    await user.click(screen.getByRole("button", { name: "Passer en mode sombre" }));
    expect(document.documentElement).not.toHaveClass("light");
    await user.click(screen.getByRole("button", { name: "Passer en mode clair" }));
    expect(document.documentElement).toHaveClass("light");
  });

  it("draws the settings button in amber until a key is stored", async () => {
    const key = bridge.defer("get_api_key");
    renderApp();
    const settings = await waitForMainScreen();
    expect(settings).toHaveClass("settings-button-warning");
    key.resolve("sk-1");
    await waitFor(() => expect(settings).not.toHaveClass("settings-button-warning"));
  });

  it("opens the settings dialog and passes the default outputs to the main screen", async () => {
    const { user } = renderApp();
    await user.click(await waitForMainScreen());
    expect(await screen.findByRole("dialog", { name: "Paramètres (test)" })).toBeInTheDocument();
    expect(screen.getByTestId("main-screen")).toHaveTextContent(/^burn$/);
  });
});
