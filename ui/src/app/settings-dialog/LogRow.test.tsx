import { screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import { LOG_FOLDER_FAILED, OPEN_LOG_FOLDER } from "./LogRow";

let bridge: FakeBridge;
let consoleError: MockInstance<typeof console.error>;

beforeEach(() => {
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
});

async function clickOpenLogFolder() {
  const app = renderApp();
  await app.user.click(await waitForMainScreen());
  await flush();
  const dialog = screen.getByRole("dialog", { name: "Paramètres" });
  await app.user.click(within(dialog).getByRole("button", { name: OPEN_LOG_FOLDER }));
  await flush();
}

describe("the log folder", () => {
  it("opens the folder the core names, and only that", async () => {
    bridge.answer("log_folder", "/home/ana/.local/state/com.voxadeo.app/logs");
    await clickOpenLogFolder();
    expect(bridge.calls("shell:opener.open_path").map((c) => c.args)).toEqual([
      { path: "/home/ana/.local/state/com.voxadeo.app/logs" },
    ]);
  });

  it.each([
    ["the core cannot say where it is", "log_folder", "HOME is not set"],
    ["the opener refuses", "shell:opener.open_path", "the folder does not exist"],
  ])("says so when %s", async (_what, cmd, reason) => {
    bridge.fail(cmd, reason);
    await clickOpenLogFolder();
    expect(await screen.findByText(`${LOG_FOLDER_FAILED}: ${reason}`)).toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith("Erreur ouverture du journal:", reason);
    expect(
      within(screen.getByRole("dialog", { name: "Paramètres" })).getByRole("button", {
        name: OPEN_LOG_FOLDER,
      }),
    ).toBeEnabled();
  });
});
