import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import * as bridge from "./bridge";

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
});

describe("bridge bindings", () => {
  it("sends the burned-in option as enableBurnIn", async () => {
    fake.answer("process_video", { srt_path: "/o/a_fr.srt" });
    await bridge.processVideo({
      videoPath: "/v.mp4",
      outputDir: "/o",
      apiKey: "sk",
      generateSrt: true,
      generateVtt: false,
      generateBurned: true,
    });
    expect(fake.calls("process_video")[0].args).toEqual({
      videoPath: "/v.mp4",
      outputDir: "/o",
      apiKey: "sk",
      generateSrt: true,
      generateVtt: false,
      enableBurnIn: true,
    });
  });

  it("asks for the video with a subtitle track only when it is wanted", async () => {
    fake.answer("process_video", { srt_path: null, vtt_path: null, video_path: null });
    const request = {
      videoPath: "/v.mp4",
      outputDir: "/o",
      apiKey: "sk",
      generateSrt: false,
      generateVtt: false,
      generateBurned: false,
    };
    await bridge.processVideo({ ...request, generateTrack: true });
    await bridge.processVideo({ ...request, generateTrack: false });
    expect(fake.calls("process_video")[0].args).toMatchObject({ generateSubtitleTrack: true });
    expect(fake.calls("process_video")[1].args).not.toHaveProperty("generateSubtitleTrack");
  });

  it("sends a transcription server's key only when one is given", async () => {
    fake.answer("process_video", {});
    const request = {
      videoPath: "/v.mp4",
      outputDir: "/o",
      apiKey: "",
      generateSrt: true,
      generateVtt: false,
      generateBurned: false,
    };
    await bridge.processVideo(request);
    await bridge.processVideo({ ...request, transcriptionApiKey: "" });
    expect(fake.calls("process_video").map((c) => c.args.transcriptionApiKey)).toEqual([
      undefined,
      "",
    ]);
    expect("transcriptionApiKey" in fake.calls("process_video")[0].args).toBe(false);
  });

  it.each([
    ["setApiKey", () => bridge.setApiKey("sk"), "set_api_key", { apiKey: "sk" }],
    ["validateApiKey", () => bridge.validateApiKey("sk"), "validate_api_key", { apiKey: "sk" }],
    [
      "validateVideoFile",
      () => bridge.validateVideoFile("/v.mkv"),
      "validate_video_file",
      { videoPath: "/v.mkv" },
    ],
    ["getServiceInfo", () => bridge.getServiceInfo(), "get_service_info", {}],
    ["getServiceSettings", () => bridge.getServiceSettings(), "get_service_settings", {}],
    [
      "setServiceSettings",
      () =>
        bridge.setServiceSettings({
          baseUrl: "http://127.0.0.1:8080/v1",
          textModel: "qwen",
          transcriptionUrl: null,
          audioModel: "whisper",
          maxUploadMb: null,
        }),
      "set_service_settings",
      {
        settings: {
          baseUrl: "http://127.0.0.1:8080/v1",
          textModel: "qwen",
          transcriptionUrl: null,
          audioModel: "whisper",
          maxUploadMb: null,
        },
      },
    ],
    [
      "listServiceModels with a key",
      () => bridge.listServiceModels("https://a/v1", "sk"),
      "list_service_models",
      { url: "https://a/v1", apiKey: "sk" },
    ],
    [
      "listServiceModels without one",
      () => bridge.listServiceModels("http://127.0.0.1:8081/v1", ""),
      "list_service_models",
      { url: "http://127.0.0.1:8081/v1" },
    ],
    ["getApiKey of the chat server", () => bridge.getApiKey(), "get_api_key", {}],
    [
      "getApiKey of the transcription server",
      () => bridge.getApiKey("transcription"),
      "get_api_key",
      { server: "transcription" },
    ],
    [
      "setApiKey of the transcription server",
      () => bridge.setApiKey("sk", "transcription"),
      "set_api_key",
      { apiKey: "sk", server: "transcription" },
    ],
    [
      "deleteApiKey of the transcription server",
      () => bridge.deleteApiKey("transcription"),
      "delete_api_key",
      { server: "transcription" },
    ],
    ["openPath", () => bridge.openPath("/o"), "shell:opener.open_path", { path: "/o" }],
    ["getAppVersion", () => bridge.getAppVersion(), "shell:app.version", {}],
    ["restartApp", () => bridge.restartApp(), "shell:process.restart", {}],
    [
      "openFileDialog",
      () => bridge.openFileDialog({ filters: [{ name: "Video", extensions: ["mp4"] }] }),
      "shell:dialog.open",
      {
        options: {
          filters: [{ name: "Video", extensions: ["mp4"] }],
          multiple: false,
          directory: false,
        },
      },
    ],
    [
      "openFolderDialog",
      () =>
        bridge.openFolderDialog({
          title: "Choisir",
          defaultPath: "/o",
          canCreateDirectories: true,
        }),
      "shell:dialog.open",
      {
        options: {
          title: "Choisir",
          defaultPath: "/o",
          canCreateDirectories: true,
          multiple: false,
          directory: true,
        },
      },
    ],
  ])("%s sends its arguments", async (_name, call, cmd, args) => {
    await call();
    expect(fake.log[0]).toEqual({ cmd, args });
  });

  it("passes a core refusal on as its own text", async () => {
    fake.fail("validate_video_file", "Format non supporté");
    await expect(bridge.validateVideoFile("/x.txt")).rejects.toBe("Format non supporté");
  });

  it("reads absent store keys as undefined and saves explicitly", async () => {
    fake.files["settings.json"] = { output_dir: "/o" };
    const store = await bridge.Store.load("settings.json");
    expect(await store.get("output_dir")).toBe("/o");
    expect(await store.get("api_key")).toBeUndefined();
    await store.set("output_dir", "/p");
    expect(fake.files["settings.json"]).toEqual({ output_dir: "/o" });
    await store.save();
    expect(fake.files["settings.json"]).toEqual({ output_dir: "/p" });
  });

  it("subscribes to the four drag notifications under our own names and stops them together", async () => {
    const seen: string[] = [];
    const stop = await bridge.onDragDrop({
      enter: (p) => seen.push(`enter ${p.paths.join(",")}`),
      over: () => seen.push("over"),
      drop: (p) => seen.push(`drop ${p.paths.join(",")}`),
      leave: () => seen.push("leave"),
    });
    const position = { x: 1, y: 2 };
    fake.emit("voxadeo://drag-enter", { paths: ["/a.mp4"], position });
    fake.emit("voxadeo://drag-over", { position });
    fake.emit("voxadeo://drag-leave", null);
    fake.emit("voxadeo://drop", { paths: ["/a.mp4"], position });
    expect(seen).toEqual(["enter /a.mp4", "over", "leave", "drop /a.mp4"]);
    stop();
    expect(fake.listenerCount("voxadeo://drop")).toBe(0);
  });

  it("gives a failure's text and its string form", () => {
    expect(bridge.errorText(new Error("La clé API est invalide."))).toBe(
      "La clé API est invalide.",
    );
    expect(bridge.errorString(new Error("La clé API est invalide."))).toBe(
      "Error: La clé API est invalide.",
    );
    expect(bridge.errorText("refus")).toBe("refus");
    expect(bridge.errorString("refus")).toBe("refus");
  });

  it("rejects, not throws, without a native bridge", async () => {
    delete window.__VOXADEO__;
    await expect(bridge.getFfmpegStatus()).rejects.toThrow("Pont natif indisponible");
  });
});
