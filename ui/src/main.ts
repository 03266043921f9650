import "./style.css";
import { errorText, getFfmpegStatus, listen } from "./lib/bridge";

const root = document.getElementById("root")!;
root.innerHTML = `
  <main class="panel">
    <img class="logo" src="/icon.svg" alt="" width="64" height="64" />
    <h1>Voxadeo</h1>
    <p id="ffmpeg-status" class="status">Vérification de FFmpeg…</p>
    <p id="drop-status" class="status muted">Glissez-déposez une vidéo ou cliquez pour parcourir.</p>
  </main>`;

const status = document.getElementById("ffmpeg-status")!;
const drop = document.getElementById("drop-status")!;

function describe(installed: boolean, source: string | null): string {
  if (!installed) return "FFmpeg requis";
  return source === "app" ? "FFmpeg prêt (copie de l'application)" : "FFmpeg prêt (système)";
}

getFfmpegStatus()
  .then((s) => {
    status.textContent = describe(s.installed, s.source);
  })
  .catch((e: unknown) => {
    status.textContent = "Installation échouée: " + errorText(e);
    status.classList.add("error");
  });

void listen<{ paths: string[] }>("voxadeo://drop", ({ payload }) => {
  drop.textContent = payload.paths.length === 1 ? payload.paths[0] : "Déposez une seule vidéo à la fois.";
}).catch(() => undefined);
