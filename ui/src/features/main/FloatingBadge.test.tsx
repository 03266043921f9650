import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FLOAT_STEP_MS, FloatingBadge } from "./FloatingBadge";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const offset = () => screen.getByText("IA Traduction").style.transform;

describe("the floating badge", () => {
  it("floats 4 px up and back down in held steps, never moving at every frame", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    render(<FloatingBadge />);
    expect(offset()).toBe("translateY(0px)");
    await act(async () => {
      vi.advanceTimersByTime(FLOAT_STEP_MS - 1);
    });
    expect(offset()).toBe("translateY(0px)");
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(offset()).toBe("translateY(-2px)");
    await act(async () => {
      vi.advanceTimersByTime(FLOAT_STEP_MS);
    });
    expect(offset()).toBe("translateY(-4px)");
    await act(async () => {
      vi.advanceTimersByTime(2 * FLOAT_STEP_MS);
    });
    expect(offset()).toBe("translateY(0px)");
  });

  it("stays still while the window is unfocused or hidden", async () => {
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(false);
    render(<FloatingBadge />);
    await act(async () => {
      vi.advanceTimersByTime(10 * FLOAT_STEP_MS);
    });
    expect(offset()).toBe("translateY(0px)");
    focused.mockReturnValue(true);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await act(async () => {
      vi.advanceTimersByTime(10 * FLOAT_STEP_MS);
    });
    expect(offset()).toBe("translateY(0px)");
  });
});
