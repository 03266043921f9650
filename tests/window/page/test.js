// Records what reaches the page, for the window tests to read through WebDriver.
window.__drags = [];
window.__violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.__violations.push(e.violatedDirective);
});
// The page's own drop handling would otherwise try to open the file.
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => e.preventDefault());
const names = ["voxadeo://drag-enter", "voxadeo://drag-over", "voxadeo://drop", "voxadeo://drag-leave"];
Promise.all(names.map((name) => window.__VOXADEO__.listen(name, (e) => window.__drags.push({ event: e.event, payload: e.payload }))))
  .then(() => { window.__testReady = true; })
  .catch((e) => { window.__testReady = "listen failed: " + e; });
