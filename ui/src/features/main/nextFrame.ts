// Runs the callback once, at the next frame or after 100 ms, whichever comes
// first: a window that is hidden or throttled gets no frames but still moves
// on. Answers a function that calls the callback off.
export function onNextFrame(callback: () => void): () => void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    cancel();
    callback();
  };
  const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : 0;
  const timer = window.setTimeout(run, 100);
  const cancel = () => {
    if (frame) cancelAnimationFrame(frame);
    window.clearTimeout(timer);
  };
  return () => {
    done = true;
    cancel();
  };
}
