// Starting the whole window against the fake bridge.
//
//   const bridge = installFakeBridge();            // script answers first
//   const { user } = renderApp();
//   await waitForMainScreen();
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { vi } from "vitest";
import { App } from "../app/App";

export function renderApp() {
  const user = userEvent.setup();
  return { user, ...render(<App />) };
}

// The panels the window loads on demand, imported here as the window would
// (a test's mocks apply): their first showing in a test then waits for
// React alone, not for a first transform that takes seconds on a loaded
// machine.
export function loadOnDemandPanels(): Promise<unknown> {
  return Promise.all([
    import("../app/settings-dialog/SettingsDialog"),
    import("../features/main/BatchPanel"),
  ]);
}

// The header's settings button appears with the main screen.
export async function waitForMainScreen(): Promise<HTMLElement> {
  await loadOnDemandPanels();
  return screen.findByRole("button", { name: "Paramètres" });
}

// Lets pending promise callbacks run (under fake timers as well).
export async function flush(): Promise<void> {
  await act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
    else await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

// Moves fake time forward inside act().
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
