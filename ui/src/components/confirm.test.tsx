import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { renderApp, waitForMainScreen } from "../testing/app";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { ConfirmDialog, ConfirmProvider, useConfirm, type ConfirmRequest } from "./confirm";

vi.mock("../features/main/MainScreen", () => import("../testing/stubScreens"));
vi.mock("../app/settings-dialog/SettingsDialog", () => import("../testing/stubScreens"));

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

function renderQueue() {
  const api: { ask: (r: ConfirmRequest) => Promise<boolean> } = {
    ask: () => Promise.resolve(false),
  };
  function Probe() {
    api.ask = useConfirm().askConfirmation;
    return null;
  }
  const view = render(
    <ConfirmProvider>
      <Probe />
      <ConfirmDialog />
    </ConfirmProvider>,
  );
  return { api, view, user: userEvent.setup() };
}

function ask(api: { ask: (r: ConfirmRequest) => Promise<boolean> }, request: ConfirmRequest) {
  let answer!: Promise<boolean>;
  act(() => {
    answer = api.ask(request);
  });
  return answer;
}

describe("confirmation queue", () => {
  it("shows three questions one after another in the order asked, each answer to its asker", async () => {
    const { api, user } = renderQueue();
    const first = ask(api, { title: "Un", message: "m1" });
    const second = ask(api, { title: "Deux", message: "m2" });
    const third = ask(api, { title: "Trois", message: "m3" });

    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("dialog", { name: "Un" })).toHaveAccessibleDescription("m1");
    await user.click(screen.getByRole("button", { name: "Confirmer" }));
    await expect(first).resolves.toBe(true);

    expect(await screen.findByRole("dialog", { name: "Deux" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Annuler" }));
    await expect(second).resolves.toBe(false);

    expect(await screen.findByRole("dialog", { name: "Trois" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Confirmer" }));
    await expect(third).resolves.toBe(true);
    await act(async () => {});
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it.each([
    ["Escape", async (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Escape}")],
    [
      "the backdrop",
      async (user: ReturnType<typeof userEvent.setup>) =>
        user.click(screen.getAllByRole("button", { name: "Fermer la confirmation" })[0]),
    ],
    [
      "the close button",
      async (user: ReturnType<typeof userEvent.setup>) =>
        user.click(screen.getAllByRole("button", { name: "Fermer la confirmation" })[1]),
    ],
  ])("answers false on %s", async (_what, act_) => {
    const { api, user } = renderQueue();
    const answer = ask(api, { title: "Supprimer ?", message: "Sûr ?" });
    await act_(user);
    await expect(answer).resolves.toBe(false);
  });

  it("names the backdrop and the close button, the backdrop outside the panel", () => {
    const { api } = renderQueue();
    void ask(api, { title: "T", message: "M" });
    const [backdrop, close] = screen.getAllByRole("button", { name: "Fermer la confirmation" });
    const panel = screen.getByRole("dialog");
    expect(panel).toHaveAttribute("aria-modal", "true");
    expect(panel).toHaveAttribute("aria-labelledby", "confirm-dialog-title");
    expect(panel).toHaveAttribute("aria-describedby", "confirm-dialog-message");
    expect(panel).not.toContainElement(backdrop);
    expect(panel).toContainElement(close);
  });

  it("uses the given labels and the danger look", () => {
    const { api } = renderQueue();
    void ask(api, {
      title: "T",
      message: "M",
      confirmLabel: "Supprimer",
      cancelLabel: "Non",
      variant: "danger",
    });
    expect(screen.getByRole("button", { name: "Supprimer" })).toHaveClass("btn-danger");
    expect(screen.getByRole("button", { name: "Non" })).toHaveClass("btn-secondary");
  });

  it("answers false to the question on screen and to every waiting one when torn down", async () => {
    const { api, view } = renderQueue();
    const answers = [ask(api, { title: "A", message: "" }), ask(api, { title: "B", message: "" })];
    view.unmount();
    await expect(Promise.all(answers)).resolves.toEqual([false, false]);
  });

  it("keeps a question asked while no dialog is drawn and shows it, open, once drawn", async () => {
    const api: { ask: (r: ConfirmRequest) => Promise<boolean> } = {
      ask: () => Promise.resolve(false),
    };
    function Probe() {
      api.ask = useConfirm().askConfirmation;
      return null;
    }
    const view = render(
      <ConfirmProvider>
        <Probe />
      </ConfirmProvider>,
    );
    const answer = ask(api, { title: "En attente", message: "" });
    view.rerender(
      <ConfirmProvider>
        <Probe />
        <ConfirmDialog />
      </ConfirmProvider>,
    );
    expect(screen.getByRole("dialog", { name: "En attente" })).toBeInTheDocument();
    await userEvent.setup().keyboard("{Escape}");
    await expect(answer).resolves.toBe(false);
  });

  it("over the settings dialog, Escape answers the question alone", async () => {
    const { user } = renderApp();
    await user.click(await waitForMainScreen());
    const settings = await screen.findByRole("dialog", { name: "Paramètres (test)" });
    await user.click(screen.getByRole("button", { name: "Demander" }));
    expect(screen.getByRole("dialog", { name: "Question ?" })).toBeInTheDocument();

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Question ?" })).not.toBeInTheDocument();
    expect(settings).toBeInTheDocument();
    // The focus went back into the settings dialog, to the button that asked.
    expect(screen.getByRole("button", { name: "Demander" })).toHaveFocus();

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Paramètres" })).toHaveFocus();
    expect(bridge.calls("get_ffmpeg_status")).toHaveLength(1);
  });
});
