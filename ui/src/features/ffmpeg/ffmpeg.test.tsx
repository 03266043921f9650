import { act, render, screen } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { renderApp, waitForMainScreen } from "../../testing/app";
import { FfmpegProvider, useFfmpeg, type FfmpegApi } from "./ffmpeg";
import { FfmpegScreen } from "./FfmpegScreen";

vi.mock("../main/MainScreen", () => import("../../testing/stubScreens"));
vi.mock("../../app/settings-dialog/SettingsDialog", () => import("../../testing/stubScreens"));

const MISSING = { installed: false, source: null, can_uninstall: false };
const APP_COPY = { installed: true, source: "app", can_uninstall: true };

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

function renderProbe() {
  const api: { current: FfmpegApi | null } = { current: null };
  function Probe() {
    api.current = useFfmpeg();
    return null;
  }
  render(
    <FfmpegProvider>
      <Probe />
    </FfmpegProvider>,
  );
  return api;
}

describe("FFmpeg preparation", () => {
  it("draws the installation from the very first frame, before the check has started", () => {
    // Markup drawn without running any effect: what the window paints first.
    const first = renderToStaticMarkup(
      <FfmpegProvider>
        <FfmpegScreen />
      </FfmpegProvider>,
    );
    expect(first).toContain("Installation...");
    expect(first).not.toContain("FFmpeg requis");
  });

  it("shows the installation first, even when FFmpeg is already there, then the main screen", async () => {
    const status = bridge.defer("get_ffmpeg_status");
    renderApp();
    expect(screen.getByRole("heading", { name: "Installation..." })).toBeInTheDocument();
    expect(screen.getByText("Téléchargement en cours (~80 Mo)")).toBeInTheDocument();
    status.resolve({ installed: true, source: "system", can_uninstall: false });
    await waitForMainScreen();
    expect(screen.getByTestId("main-screen")).toBeInTheDocument();
    expect(screen.queryByText("Installation...")).not.toBeInTheDocument();
    expect(bridge.calls("install_ffmpeg")).toHaveLength(0);
    expect(bridge.calls("check_ffmpeg")).toHaveLength(0);
  });

  it("makes one status query and one installation for two callers at the same time", async () => {
    const status = bridge.defer("get_ffmpeg_status");
    const install = bridge.defer("install_ffmpeg");
    const api = renderProbe();
    let second!: Promise<void>;
    act(() => {
      second = api.current!.initFFmpeg();
    });
    await act(async () => status.resolve(MISSING));
    await act(async () => install.resolve(APP_COPY));
    await act(() => second);

    expect(bridge.calls("get_ffmpeg_status")).toHaveLength(1);
    expect(bridge.calls("install_ffmpeg")).toHaveLength(1);
    expect(api.current).toMatchObject({
      ffmpegReady: true,
      installing: false,
      ffmpegError: null,
      ffmpegSource: "app",
      canUninstallFFmpeg: true,
    });
  });

  it("starts a new preparation once the shared one has ended", async () => {
    const api = renderProbe();
    await act(async () => {});
    await act(() => api.current!.initFFmpeg());
    expect(bridge.calls("get_ffmpeg_status")).toHaveLength(2);
  });

  it.each([
    ["the status query", "get_ffmpeg_status"],
    ["the installation", "install_ffmpeg"],
  ])("shows the failure of %s with a retry that can succeed", async (_what, cmd) => {
    bridge.answer("get_ffmpeg_status", MISSING).fail(cmd, "Network down");
    const { user } = renderApp();
    expect(await screen.findByText("Installation échouée: Network down")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "FFmpeg requis" })).toBeInTheDocument();
    expect(screen.getByText("Nécessaire pour le traitement vidéo")).toBeInTheDocument();

    bridge.answer("get_ffmpeg_status", MISSING).answer("install_ffmpeg", APP_COPY);
    await user.click(screen.getByRole("button", { name: "Réessayer" }));
    await waitForMainScreen();
    expect(screen.queryByText(/Installation échouée/)).not.toBeInTheDocument();
  });

  it("logs the failure", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("get_ffmpeg_status", "boom");
    renderApp();
    await screen.findByText("Installation échouée: boom");
    expect(log).toHaveBeenCalledWith("FFmpeg installation error:", "boom");
  });
});

describe("uninstall", () => {
  it("returns to the FFmpeg screen with a way to prepare again, and its toast is seen there", async () => {
    bridge.answer("get_ffmpeg_status", APP_COPY);
    const { user } = renderApp();
    await user.click(await waitForMainScreen());
    await user.click(await screen.findByRole("button", { name: "Désinstaller" }));

    expect(await screen.findByRole("heading", { name: "FFmpeg requis" })).toBeInTheDocument();
    expect(bridge.calls("uninstall_ffmpeg")).toHaveLength(1);
    expect(screen.getByRole("status")).toHaveTextContent("FFmpeg désinstallé");
    expect(screen.queryByRole("button", { name: "Réessayer" })).not.toBeInTheDocument();

    bridge.answer("get_ffmpeg_status", MISSING).answer("install_ffmpeg", APP_COPY);
    await user.click(screen.getByRole("button", { name: "Installer FFmpeg" }));
    await waitForMainScreen();
    expect(bridge.calls("install_ffmpeg")).toHaveLength(1);
    // The settings dialog does not come back open by itself.
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it("passes a refusal to the caller and stays on the main screen", async () => {
    bridge.answer("get_ffmpeg_status", APP_COPY).fail("uninstall_ffmpeg", "Refused");
    const { user } = renderApp();
    await user.click(await waitForMainScreen());
    await user.click(await screen.findByRole("button", { name: "Désinstaller" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Echec");
    expect(screen.getByTestId("main-screen")).toBeInTheDocument();
  });
});
