// Marks the page while its window is hidden or not focused (the class
// `window-inactive` on <html>), so that decorative animations pause: the web
// view paints in software, and nothing should be drawn that nobody sees.
// Answers a function that stops watching.
export function watchWindowActivity(doc: Document = document): () => void {
  const view = doc.defaultView;
  const update = () => {
    const inactive = doc.visibilityState === "hidden" || !doc.hasFocus();
    doc.documentElement.classList.toggle("window-inactive", inactive);
  };
  update();
  doc.addEventListener("visibilitychange", update);
  view?.addEventListener("focus", update);
  view?.addEventListener("blur", update);
  return () => {
    doc.removeEventListener("visibilitychange", update);
    view?.removeEventListener("focus", update);
    view?.removeEventListener("blur", update);
  };
}
