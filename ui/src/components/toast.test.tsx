import { act, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { fireEvent } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { advance } from "../testing/app";
import { Toast, ToastProvider, useToast, type ToastType } from "./toast";

let show: (message: string, type: ToastType) => void;
function Probe() {
  const { showToast } = useToast();
  useEffect(() => {
    show = showToast;
  });
  return null;
}

function renderToast(drawn = true) {
  const tree = (withToast: boolean) => (
    <ToastProvider>
      <Probe />
      {withToast && <Toast />}
    </ToastProvider>
  );
  const view = render(tree(drawn));
  return { draw: () => view.rerender(tree(true)) };
}

beforeEach(() => {
  vi.useFakeTimers();
});

describe("toast", () => {
  it("hides after 4000 ms", async () => {
    renderToast();
    act(() => show("Enregistré", "success"));
    expect(screen.getByRole("status")).toHaveTextContent("Enregistré");
    await advance(3999);
    expect(screen.getByRole("status")).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });

  it("restarts its 4000 ms with a new text", async () => {
    renderToast();
    act(() => show("Premier", "success"));
    await advance(3000);
    act(() => show("Second", "error"));
    expect(screen.getByRole("alert")).toHaveTextContent("Second");
    expect(screen.queryByText("Premier")).not.toBeInTheDocument();
    await advance(3000);
    expect(screen.getByRole("alert")).toBeInTheDocument();
    await advance(1000);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("announces errors assertively and successes politely", () => {
    renderToast();
    act(() => show("Oups", "error"));
    expect(screen.getByRole("alert")).toHaveAttribute("aria-live", "assertive");
    act(() => show("Bien", "success"));
    expect(screen.getByRole("status")).toHaveAttribute("aria-live", "polite");
  });

  it("closes with its button, and the cancelled timer does not hide the next toast early", async () => {
    renderToast();
    act(() => show("Un", "success"));
    await advance(2000);
    fireEvent.click(screen.getByRole("button", { name: "Fermer" }));
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    act(() => show("Deux", "success"));
    await advance(3999);
    expect(screen.getByRole("status")).toHaveTextContent("Deux");
  });

  it("raised before it is drawn, it waits and gets its full time once drawn", async () => {
    const { draw } = renderToast(false);
    act(() => show("En attente", "success"));
    await advance(10_000);
    draw();
    expect(screen.getByRole("status")).toHaveTextContent("En attente");
    await advance(3999);
    expect(screen.getByRole("status")).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });
});
