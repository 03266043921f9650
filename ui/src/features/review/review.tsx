// The runs waiting for their French to be read and corrected before the
// burn-in. A single run waits alone; in a batch several videos may wait at
// once and are shown one after the other, oldest first, while the others go
// on. The core tells of a wait with a "processing-stage" event of the stage
// "reviewing"; any later event of the same run means it has moved on.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import {
  REVIEWING_STAGE,
  cancelReview,
  continueReview,
  errorText,
  onProcessingStage,
  type ProgressUpdate,
} from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { useConfirm } from "../../components/confirm";
import { useToast } from "../../components/toast";

export interface WaitingReview {
  reviewId: string;
  // null for a single run, whose events name no video.
  videoPath: string | null;
}

export const REVIEW_CANCEL_QUESTION = {
  title: "Annuler cette vidéo ?",
  message:
    "Les fichiers déjà générés pour cette vidéo seront supprimés ; les autres vidéos continuent.",
  confirmLabel: "Annuler la vidéo",
  cancelLabel: "Revenir à la relecture",
  variant: "danger",
} as const;
export const REVIEW_FAILED = "Impossible de poursuivre";

export interface ReviewApi {
  // The review to show, if any.
  current: WaitingReview | null;
  // How many more wait after it.
  waitingAfter: number;
  // Sends the corrected French; true once the run has taken it.
  goOn: (reviewId: string, french: string[]) => Promise<boolean>;
  // Asks, then stops this video alone (a batch's).
  giveUp: (reviewId: string) => Promise<void>;
}

const ReviewContext = createContext<ReviewApi | null>(null);

export function useReview(): ReviewApi {
  const review = useContext(ReviewContext);
  if (!review) throw new Error("useReview outside ReviewProvider");
  return review;
}

// Applies one progress event to the list of waiting reviews.
export function withEvent(waiting: WaitingReview[], update: ProgressUpdate): WaitingReview[] {
  const videoPath = typeof update?.videoPath === "string" ? update.videoPath : null;
  const others = waiting.filter((r) => r.videoPath !== videoPath);
  if (update?.stage === REVIEWING_STAGE && typeof update.reviewId === "string") {
    return [...others, { reviewId: update.reviewId, videoPath }];
  }
  return others.length === waiting.length ? waiting : others;
}

// `active`: a run or a batch is in progress; when none is, nothing waits.
export function ReviewProvider({ active, children }: { active: boolean; children: ReactNode }) {
  const [waiting, setWaiting] = useState<WaitingReview[]>([]);
  const { askConfirmation } = useConfirm();
  const { showToast } = useToast();
  const aliveRef = useRef(true);
  useEffect(() => {
    aliveRef.current = true;
    return () => {
      aliveRef.current = false;
    };
  }, []);

  // Settled while drawing: a run that ended (cancelled, failed) waits no more.
  if (!active && waiting.length > 0) setWaiting([]);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    onProcessingStage((update) => setWaiting((w) => withEvent(w, update))).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      },
      (e: unknown) => logger.error("Abonnement impossible (relecture):", e),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const drop = useCallback((reviewId: string) => {
    if (aliveRef.current) setWaiting((w) => w.filter((r) => r.reviewId !== reviewId));
  }, []);

  const goOn = useCallback(
    async (reviewId: string, french: string[]) => {
      try {
        await continueReview(reviewId, french);
        drop(reviewId);
        return true;
      } catch (e) {
        logger.error("Erreur lors de la relecture:", e);
        const text = errorText(e);
        showToast(text ? `${REVIEW_FAILED}: ${text}` : REVIEW_FAILED, "error");
        return false;
      }
    },
    [drop, showToast],
  );

  const giveUp = useCallback(
    async (reviewId: string) => {
      if (!(await askConfirmation(REVIEW_CANCEL_QUESTION))) return;
      try {
        await cancelReview(reviewId);
        drop(reviewId);
      } catch (e) {
        logger.error("Erreur lors de l'annulation de la vidéo:", e);
        showToast(`Impossible d'annuler la vidéo: ${errorText(e)}`, "error");
      }
    },
    [askConfirmation, drop, showToast],
  );

  const current = (active && waiting[0]) || null;
  const waitingAfter = active ? Math.max(0, waiting.length - 1) : 0;
  const api = useMemo<ReviewApi>(
    () => ({ current, waitingAfter, goOn, giveUp }),
    [current, waitingAfter, goOn, giveUp],
  );
  return <ReviewContext.Provider value={api}>{children}</ReviewContext.Provider>;
}
