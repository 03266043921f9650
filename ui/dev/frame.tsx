// Draws the window's frame in a chosen state for a look in a plain browser:
// frame.html?scene=<installing|failed|feedback|uninstalled|boundary>&theme=light|dark
// A scripted window.__VOXADEO__ stands in for the native side.
import { createRoot } from "react-dom/client";
import "../src/styles/global.css";
import { App } from "../src/app/App";
import { ErrorBoundary } from "../src/app/ErrorBoundary";

type Handler = (e: { event: string; id: number; payload: unknown }) => void;

const params = new URLSearchParams(location.search);
const scene = params.get("scene") ?? "installing";
localStorage.setItem("theme", JSON.stringify(params.get("theme") ?? "dark"));

const never = new Promise<never>(() => {});
const handlers = new Map<number, { event: string; handler: Handler }>();
let nextId = 1;

const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
  get_ffmpeg_status: () => {
    if (scene === "installing") return never;
    if (scene === "failed")
      return Promise.reject(
        "Failed to download FFmpeg: Couldn't resolve host name (https://downloads.voxadeo.com/ffmpeg/ffmpeg-7.1-linux-x64.zip)",
      );
    return { installed: true, source: "app", can_uninstall: true };
  },
  get_api_key: () =>
    scene === "feedback"
      ? Promise.reject("Secret Service unavailable: the keyring is locked")
      : null,
  uninstall_ffmpeg: () => null,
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
  }),
  "shell:app.version": () => "1.4.0",
  "shell:updater.check": () =>
    scene === "feedback" ? { available: true, version: "1.5.0", rid: 1 } : null,
  "shell:store.load": () => 1,
  "shell:store.get": () => null,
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

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until<T>(probe: () => T | null | undefined | false): Promise<T> {
  for (;;) {
    const found = probe();
    if (found) return found;
    await sleep(20);
  }
}
const button = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find(
    (b) => b.getAttribute("aria-label") === name || b.textContent?.trim() === name,
  );

function Bomb(): never {
  throw new Error("drawing failed");
}

async function play() {
  if (scene === "uninstalled") {
    (await until(() => button("Paramètres"))).click();
    (await until(() => button("Désinstaller FFmpeg"))).click();
    (await until(() => button("Désinstaller"))).click();
  }
}

const root = createRoot(document.getElementById("root")!);
if (scene === "boundary") {
  document.documentElement.classList.toggle("light", params.get("theme") === "light");
  root.render(
    <ErrorBoundary>
      <Bomb />
    </ErrorBoundary>,
  );
} else {
  root.render(<App />);
  void play();
}
