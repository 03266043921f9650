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

// The header's settings button appears with the main screen.
export function waitForMainScreen(): Promise<HTMLElement> {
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
