import { afterEach, describe, expect, it, vi } from "vitest";
import { watchWindowActivity } from "./windowActivity";

afterEach(() => {
  vi.restoreAllMocks();
  document.documentElement.classList.remove("window-inactive");
});

describe("window activity", () => {
  it("marks the page inactive while the window is unfocused or hidden, and active again", () => {
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    const stop = watchWindowActivity();
    const root = document.documentElement;
    expect(root).not.toHaveClass("window-inactive");

    focused.mockReturnValue(false);
    window.dispatchEvent(new Event("blur"));
    expect(root).toHaveClass("window-inactive");

    focused.mockReturnValue(true);
    window.dispatchEvent(new Event("focus"));
    expect(root).not.toHaveClass("window-inactive");

    visibility.mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    expect(root).toHaveClass("window-inactive");

    stop();
    visibility.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    expect(root).toHaveClass("window-inactive");
  });
});
