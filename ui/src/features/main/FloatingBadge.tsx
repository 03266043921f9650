import { Sparkles } from "lucide-react";
import { useEffect, useRef } from "react";

// The badge's 4 px float as four held positions per 3.5 s cycle, moved by a
// timer that writes the element's transform itself. The web view paints in
// software: a CSS animation is redrawn at every frame, and every step costs a
// rendering pass of its own (a React render on top of that doubled it), so
// the window at rest stays under 1 % of a core only with few, cheap steps.
// Nothing moves while the window is hidden or unfocused, or when the person
// asked for less motion.
export const FLOAT_OFFSETS = [0, -2, -4, -2] as const;
export const FLOAT_STEP_MS = 3500 / FLOAT_OFFSETS.length;

const translate = (offset: number) => `translateY(${offset}px)`;

function mayMove(): boolean {
  if (document.visibilityState === "hidden" || !document.hasFocus()) return false;
  return !window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
}

export function FloatingBadge() {
  const badge = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    let step = 0;
    const timer = window.setInterval(() => {
      if (!mayMove() || badge.current === null) return;
      step = (step + 1) % FLOAT_OFFSETS.length;
      badge.current.style.transform = translate(FLOAT_OFFSETS[step]);
    }, FLOAT_STEP_MS);
    return () => window.clearInterval(timer);
  }, []);
  return (
    <p className="ai-badge" ref={badge} style={{ transform: translate(FLOAT_OFFSETS[0]) }}>
      <Sparkles size={14} aria-hidden="true" />
      IA Traduction
    </p>
  );
}
