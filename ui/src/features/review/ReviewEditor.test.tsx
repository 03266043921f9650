import { act, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { flush, renderApp, waitForMainScreen } from "../../testing/app";
import { PROCESSING_CANCELLED, type Review } from "../../lib/bridge";
import { REVIEW_CANCEL_QUESTION } from "./review";

const OUT = "/home/lea/Sous-titres";
const VIDEO = "/home/lea/Vidéos/talk.mp4";
const A = "/home/lea/Vidéos/cours 1.mp4";
const B = "/home/lea/Vidéos/cours 2.mp4";

let bridge: FakeBridge;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
  bridge.files["settings.json"] = { output_dir: OUT };
  bridge.answer("get_api_key", "sk-1");
});

const review = (reviewId: string, videoPath: string): Review => ({
  reviewId,
  videoPath,
  cues: [
    { start: 0, end: 1.6, english: "Hello everyone.", french: "Bonjour à tous." },
    {
      start: 1.6,
      end: 2.2,
      english: "Today we talk about subtitles and translation.",
      french: "Aujourd'hui nous parlons de\nsous-titres et de traduction.",
    },
    { start: 2.2, end: 5, english: "See you soon.", french: "À bientôt le monde." },
  ],
});

async function drop(paths: string[]) {
  bridge.emit("voxadeo://drag-enter", { paths, position: { x: 10, y: 10 } });
  bridge.emit("voxadeo://drop", { paths, position: { x: 10, y: 10 } });
  await flush();
}

function reviewing(reviewId: string, videoPath?: string) {
  bridge.emit("processing-stage", {
    stage: "reviewing",
    progress: 82,
    message: "Waiting for the subtitles to be reviewed...",
    reviewId,
    ...(videoPath && { videoPath }),
  });
}

// A single run with the review asked for, now waiting on it.
async function runWaitingForReview() {
  bridge.answer("get_review", (args: Record<string, unknown>) =>
    review(String(args.reviewId), VIDEO),
  );
  const app = renderApp();
  await waitForMainScreen();
  await flush();
  await drop([VIDEO]);
  await screen.findByText("Prêt à traduire");
  await app.user.click(screen.getByRole("checkbox", { name: /Relire avant l'incrustation/ }));
  const run = bridge.defer("process_video");
  await app.user.click(screen.getByRole("button", { name: "Lancer la traduction" }));
  reviewing("review-1");
  // The editor's code is fetched on its first use.
  await screen.findByRole("heading", { name: "Relire les sous-titres" }, { timeout: 10000 });
  await screen.findByText("Bonjour à tous.", { selector: "textarea" });
  return { ...app, run };
}

const field = (n: number) => screen.getByRole("textbox", { name: `Français du sous-titre ${n}` });
const marksOf = (n: number) => field(n).closest("li")!.querySelector(".review-cue__marks");

describe("the review before the burn-in", () => {
  it("asks the core to stop before the burn-in only when the option is on", async () => {
    await runWaitingForReview();
    expect(bridge.calls("process_video")[0].args).toMatchObject({
      enableBurnIn: true,
      reviewBeforeBurnIn: true,
    });
    expect(bridge.calls("get_review")[0].args).toEqual({ reviewId: "review-1" });
  });

  it("shows each cue's times, English and French, and marks the ones that break a rule", async () => {
    await runWaitingForReview();
    expect(screen.getByText("talk.mp4")).toBeInTheDocument();
    const second = field(2).closest("li")!;
    expect(within(second).getByText("00:00:01,600 → 00:00:02,200")).toBeInTheDocument();
    expect(within(second).getByText(/Today we talk about subtitles/)).toHaveAttribute("lang", "en");
    expect(field(2)).toHaveValue("Aujourd'hui nous parlons de\nsous-titres et de traduction.");
    // 57 characters in 0.6 s, on screen under 5/6 s.
    expect(field(2)).toHaveAccessibleDescription(
      "95,0 caractères par seconde (20 au plus) Moins de 5/6 s à l'écran (0,6 s)",
    );
    expect(marksOf(1)).toBeNull();
    expect(screen.getByText(/3 sous-titres · 1 à vérifier/)).toBeInTheDocument();
  });

  it("updates the marks as the French is corrected", async () => {
    const { user } = await runWaitingForReview();
    await user.clear(field(2));
    await user.type(field(2), "Sous-titres.");
    expect(marksOf(2)!.textContent).toBe("Moins de 5/6 s à l'écran (0,6 s)");
    await user.clear(field(3));
    await user.type(field(3), "Anticonstitutionnellementissimementaire.");
    expect(marksOf(3)!.textContent).toBe("Ligne 1 : 40 caractères (38 au plus)");
  });

  it("finds a word in the French, whatever its case and accents, and the keyboard goes through the list", async () => {
    const { user } = await runWaitingForReview();
    await user.type(
      screen.getByRole("searchbox", { name: "Rechercher dans le français" }),
      "a BIENTOT",
    );
    expect(screen.getAllByRole("textbox")).toHaveLength(1);
    expect(screen.getByText(/1 affichés/)).toBeInTheDocument();
    await user.keyboard("{Enter}");
    expect(field(3)).toHaveFocus();

    await user.clear(screen.getByRole("searchbox"));
    field(1).focus();
    await user.keyboard("{Alt>}{ArrowDown}{/Alt}");
    expect(field(2)).toHaveFocus();
    await user.keyboard("{Alt>}{ArrowDown}{/Alt}");
    expect(field(3)).toHaveFocus();
    await user.keyboard("{Alt>}{ArrowUp}{/Alt}");
    expect(field(2)).toHaveFocus();

    await user.click(
      screen.getByRole("checkbox", { name: "Seulement les sous-titres à vérifier" }),
    );
    expect(screen.getAllByRole("textbox")).toHaveLength(1);
    expect(field(2)).toBeInTheDocument();
  });

  it("Continuer sends one text per cue, corrections included, and the run's progress comes back", async () => {
    bridge.answer("continue_review", true);
    const { user } = await runWaitingForReview();
    await user.clear(field(1));
    await user.type(field(1), "Bonsoir à tous.");
    await user.click(screen.getByRole("button", { name: "Continuer" }));
    await flush();
    expect(bridge.calls("continue_review")).toEqual([
      {
        cmd: "continue_review",
        args: {
          reviewId: "review-1",
          french: [
            "Bonsoir à tous.",
            "Aujourd'hui nous parlons de\nsous-titres et de traduction.",
            "À bientôt le monde.",
          ],
        },
      },
    ]);
    expect(
      screen.queryByRole("heading", { name: "Relire les sous-titres" }),
    ).not.toBeInTheDocument();
    bridge.emit("processing-stage", {
      stage: "burning_subtitles",
      progress: 90,
      message: "Burning",
    });
    expect(await screen.findByText("90% effectué")).toBeInTheDocument();
  });

  it("a refusal of Continuer keeps the editor and the corrections, with the reason", async () => {
    bridge.fail("continue_review", "Cette relecture n'est plus en attente.");
    const { user } = await runWaitingForReview();
    await user.type(field(1), " !");
    await user.click(screen.getByRole("button", { name: "Continuer" }));
    await flush();
    expect(
      await screen.findByText(/Impossible de poursuivre: Cette relecture/),
    ).toBeInTheDocument();
    expect(field(1)).toHaveValue("Bonjour à tous. !");
    expect(screen.getByRole("button", { name: "Continuer" })).toBeEnabled();
  });

  it("Annuler cancels a single run as its progress panel does, and nothing waits any more", async () => {
    bridge.answer("cancel_processing", true);
    const { user, run } = await runWaitingForReview();
    await user.click(screen.getByRole("button", { name: "Annuler" }));
    const dialog = await screen.findByRole("dialog", { name: "Annuler le traitement ?" });
    await user.click(within(dialog).getByRole("button", { name: "Annuler le traitement" }));
    await act(async () => run.reject(PROCESSING_CANCELLED));
    await flush();
    expect(bridge.calls("cancel_processing")).toHaveLength(1);
    expect(bridge.calls("cancel_review")).toHaveLength(0);
    expect(
      screen.queryByRole("heading", { name: "Relire les sous-titres" }),
    ).not.toBeInTheDocument();
    expect(screen.getByText("Prêt à traduire")).toBeVisible();
  });
});

describe("the review in a batch", () => {
  it("takes the waiting videos one after the other; Annuler stops that video alone", async () => {
    bridge.answer("get_review", (args: Record<string, unknown>) =>
      review(String(args.reviewId), args.reviewId === "review-1" ? A : B),
    );
    bridge.answer("cancel_review", true);
    bridge.answer("continue_review", true);
    bridge.defer("process_batch");
    const { user } = renderApp();
    await waitForMainScreen();
    await flush();
    await drop([A, B]);
    await user.click(await screen.findByRole("checkbox", { name: /Relire avant l'incrustation/ }));
    await user.click(screen.getByRole("button", { name: "Lancer la traduction" }));
    expect(bridge.calls("process_batch")[0].args).toMatchObject({ reviewBeforeBurnIn: true });

    reviewing("review-1", A);
    reviewing("review-2", B);
    expect(
      await screen.findByText(
        "cours 1.mp4",
        { selector: ".review-panel__video" },
        { timeout: 10000 },
      ),
    ).toBeInTheDocument();
    expect(screen.getByText("1 autre vidéo attend sa relecture")).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Annuler" }));
    const dialog = await screen.findByRole("dialog", { name: REVIEW_CANCEL_QUESTION.title });
    await user.click(within(dialog).getByRole("button", { name: "Annuler la vidéo" }));
    await flush();
    expect(bridge.calls("cancel_review")).toEqual([
      { cmd: "cancel_review", args: { reviewId: "review-1" } },
    ]);
    expect(bridge.calls("cancel_processing")).toHaveLength(0);

    // The second video's editor follows.
    expect(
      await screen.findByText(
        "cours 2.mp4",
        { selector: ".review-panel__video" },
        { timeout: 10000 },
      ),
    ).toBeInTheDocument();
    expect(screen.queryByText(/attend sa relecture/)).not.toBeInTheDocument();
    await waitFor(() => expect(field(1)).toHaveValue("Bonjour à tous."));

    // That video moved on without this window (cancelled elsewhere): its editor goes.
    bridge.emit("processing-stage", {
      stage: "video_finished",
      progress: 100,
      message: "",
      videoPath: B,
      result: { videoPath: B, status: "cancelled", error: PROCESSING_CANCELLED },
    });
    await flush();
    expect(
      screen.queryByRole("heading", { name: "Relire les sous-titres" }),
    ).not.toBeInTheDocument();
  });
});
