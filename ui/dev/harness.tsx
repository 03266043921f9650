// Draws the window in a chosen state: ?scene=<name>&theme=light|dark.
// A fake window.__VOXADEO__ answers the commands; the scene then drives the
// page as a user would (drop, click) until the wanted screen shows.
import { createRoot } from "react-dom/client";
import "../src/styles/global.css";
import { App } from "../src/app/App";

type Handler = (e: { event: string; id: number; payload: unknown }) => void;

const params = new URLSearchParams(location.search);
const scene = params.get("scene") ?? "drop";
const theme = params.get("theme") ?? "dark";
localStorage.setItem("theme", JSON.stringify(theme));
// Screenshots want the end state of entrance animations, not a frame of them.
if (params.get("still") !== "0") {
  const still = document.createElement("style");
  still.textContent = "*,*::before,*::after{animation:none!important;transition:none!important}";
  document.head.append(still);
}

const LONG_NAME =
  "Conférence annuelle sur l'intelligence artificielle et la traduction automatique — session plénière du matin (version intégrale non montée) 2024-06-12.mp4";
const LONG_DIR =
  "/home/lea/Documents/Projets clients/2024/Agence Lumière/Livrables finaux/Sous-titres français validés";

const noKey = scene === "nokey";
const handlers = new Map<number, { event: string; handler: Handler }>();
let nextId = 1;
const never = new Promise<never>(() => {});

const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
  get_ffmpeg_status: () => ({ installed: true, source: "app", can_uninstall: true }),
  get_api_key: () => (noKey ? null : "sk-demo-1234567890abcdef"),
  get_service_settings: () => ({
    baseUrl: "https://api.kairo.voxadeo.com/v1",
    textModel: "voxa-text",
    transcriptionUrl: null,
    audioModel: "voxa-audio",
    maxUploadMb: null,
  }),
  get_service_info: () => ({
    base_url: "https://api.kairo.voxadeo.com/v1",
    host: "api.kairo.voxadeo.com",
    operator: "voxadeo.com",
  }),
  validate_video_file: () => null,
  process_video: () => {
    if (scene === "results")
      return Promise.resolve({
        video_path: "/home/lea/Sous-titres/talk_20241215_1930_fr.mp4",
        srt_path: "/home/lea/Sous-titres/talk_20241215_1930_fr.srt",
        vtt_path: `/home/lea/Sous-titres/${LONG_NAME.replace(".mp4", "")}_20241215_1930_fr.vtt`,
      });
    if (scene === "error")
      return Promise.reject(
        "Transcription failed: Service error: HTTP 503 Service Unavailable — the upstream speech model did not answer within the allotted time",
      );
    return never;
  },
  "shell:app.version": () => "1.4.0",
  "shell:updater.check": () => null,
  "shell:store.load": () => 1,
  "shell:store.get": (a) =>
    a.key === "output_dir" && !noKey
      ? scene === "longname"
        ? LONG_DIR
        : "/home/lea/Sous-titres"
      : null,
};

window.__VOXADEO__ = {
  invoke(cmd, args = {}) {
    const answer = answers[cmd];
    if (!answer) return Promise.resolve(null);
    try {
      return Promise.resolve(answer(args));
    } catch (e) {
      return Promise.reject(e);
    }
  },
  listen(event, handler) {
    const id = nextId++;
    handlers.set(id, { event, handler });
    return Promise.resolve(() => handlers.delete(id));
  },
};

function emit(event: string, payload: unknown) {
  for (const [id, h] of handlers) if (h.event === event) h.handler({ event, id, payload });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until<T>(probe: () => T | null | undefined | false): Promise<T> {
  for (;;) {
    const found = probe();
    if (found) return found;
    await sleep(20);
  }
}
const byText = (text: string) =>
  [...document.querySelectorAll<HTMLElement>("button, p, span, h2")].find(
    (el) => el.textContent?.trim() === text,
  );
const buttonNamed = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find(
    (b) => b.getAttribute("aria-label") === name || b.textContent?.trim() === name,
  );

async function play() {
  await until(() => buttonNamed("Paramètres"));
  await until(() => [...handlers.values()].some((h) => h.event === "voxadeo://drop"));
  if (scene === "drop") return;
  if (scene === "focusDrop") {
    document.querySelector<HTMLElement>(".drop-zone")?.focus();
    return;
  }
  if (scene === "drag") {
    emit("voxadeo://drag-enter", { paths: ["/v/a.mp4"], position: { x: 1, y: 1 } });
    return;
  }
  if (scene === "dropError") {
    emit("voxadeo://drop", { paths: ["/v/a.mp4", "/v/b.mp4"], position: { x: 1, y: 1 } });
    return;
  }
  if (scene === "settings" || scene === "confirm") {
    buttonNamed("Paramètres")!.click();
    if (scene === "confirm") (await until(() => buttonNamed("Nettoyer"))).click();
    return;
  }
  const name = scene === "longname" ? LONG_NAME : "talk.mp4";
  emit("voxadeo://drop", { paths: [`/home/lea/Vidéos/${name}`], position: { x: 1, y: 1 } });
  await until(() => byText("Prêt à traduire"));
  if (scene === "focusOption") {
    document.getElementById("option-vtt")?.focus();
    return;
  }
  if (scene === "video" || scene === "longname" || scene === "nokey") {
    if (scene === "video") (document.getElementById("option-srt") as HTMLInputElement).click();
    return;
  }
  (await until(() => buttonNamed("Lancer la traduction"))).click();
  if (scene === "burst") {
    await until(() => byText("Démarrage..."));
    await burst();
    return;
  }
  if (scene === "progress") {
    await until(() => byText("Démarrage..."));
    emit("processing-stage", {
      stage: "translating",
      progress: 57.5,
      message: "Translating segments",
    });
  }
}

// 1000 progress events, one per task as the shell delivers them; reports how
// long the last one took to reach the screen and the longest gap between tasks
// (a stand-in for input that would have waited).
async function burst() {
  const percent = () => document.querySelector(".progress-panel__percent")?.textContent;
  const gaps: number[] = [];
  let last = performance.now();
  for (let i = 1; i <= 1000; i++) {
    await new Promise<void>((r) => setTimeout(r, 0));
    const now = performance.now();
    gaps.push(now - last);
    last = now;
    emit("processing-stage", {
      stage: "translating",
      progress: 60 + (i % 40) / 2,
      message: `Segment ${i}`,
    });
  }
  emit("processing-stage", {
    stage: "generating_subtitles",
    progress: 80,
    message: "Generating subtitles",
  });
  const sent = performance.now();
  await until(() => percent() === "80% effectué" && byText("Generating subtitles"));
  const shown = performance.now() - sent;
  const report = document.createElement("pre");
  report.id = "burst-report";
  report.textContent = `last event to screen: ${shown.toFixed(1)} ms; longest task gap during burst: ${Math.max(...gaps).toFixed(1)} ms; burst took ${(sent - (last - gaps.reduce((a, b) => a + b, 0))).toFixed(0)} ms`;
  document.body.append(report);
}

createRoot(document.getElementById("root")!).render(<App />);
void play();
