// The burn-in preview: one frame of the chosen video with the subtitles in
// the chosen look, asked of the core on demand. A newer request makes the
// answer of an older one stale.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, previewBurnIn, type BurnInPreviewRequest } from "../../lib/bridge";
import { logger } from "../../lib/logger";

export const PREVIEW_FAILED = "Impossible de préparer l'aperçu.";

export interface BurnPreview {
  image: string | null;
  atSeconds: number | null;
  busy: boolean;
  error: string | null;
  show: (request: BurnInPreviewRequest) => Promise<void>;
  clear: () => void;
}

export function useBurnPreview(): BurnPreview {
  const [image, setImage] = useState<string | null>(null);
  const [atSeconds, setAtSeconds] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const show = useCallback(async (request: BurnInPreviewRequest) => {
    const id = ++latest.current;
    setBusy(true);
    setError(null);
    try {
      const frame = await previewBurnIn(request);
      if (!alive.current || id !== latest.current) return;
      setImage(frame.image);
      setAtSeconds(frame.atSeconds);
    } catch (e) {
      if (!alive.current || id !== latest.current) return;
      logger.error("Aperçu impossible:", e);
      setError(errorText(e) || PREVIEW_FAILED);
    } finally {
      if (alive.current && id === latest.current) setBusy(false);
    }
  }, []);

  const clear = useCallback(() => {
    ++latest.current;
    setImage(null);
    setAtSeconds(null);
    setBusy(false);
    setError(null);
  }, []);

  return { image, atSeconds, busy, error, show, clear };
}
