import { Sparkles } from "lucide-react";
import { useEffect, useState } from "react";

// The badge's 4 px float as eight held positions per 3.5 s cycle, moved by a
// timer: the web view paints in software, and a CSS animation is redrawn at
// every frame (a quarter of a core at rest). Nothing moves while the window
// is hidden or unfocused, or when the person asked for less motion.
export const FLOAT_OFFSETS = [0, -1, -2, -3, -4, -3, -2, -1] as const;
export const FLOAT_STEP_MS = 3500 / FLOAT_OFFSETS.length;

function mayMove(): boolean {
  if (document.visibilityState === "hidden" || !document.hasFocus()) return false;
  return !window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
}

export function FloatingBadge() {
  const [step, setStep] = useState(0);
  useEffect(() => {
    const timer = window.setInterval(() => {
      if (mayMove()) setStep((s) => (s + 1) % FLOAT_OFFSETS.length);
    }, FLOAT_STEP_MS);
    return () => window.clearInterval(timer);
  }, []);
  return (
    <p className="ai-badge" style={{ transform: `translateY(${FLOAT_OFFSETS[step]}px)` }}>
      <Sparkles size={14} aria-hidden="true" />
      IA Traduction
    </p>
  );
}
