// Loaded before the front end in the journeys' copy of the page: records, in
// the order they first appear, the headings and announcements the page
// shows, so that a journey can tell which screens went by even when they go
// by faster than anyone polls. It only reads the page.
window.__journeySeen = [];
new MutationObserver(() => {
  for (const el of document.querySelectorAll("h1, h2, h3, [role=status], [role=alert]")) {
    const text = el.textContent.trim();
    if (text !== "" && !window.__journeySeen.includes(text)) window.__journeySeen.push(text);
  }
}).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
