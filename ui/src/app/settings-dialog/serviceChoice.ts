// The service section's rules, kept pure for tests: the presets, which one a
// saved choice matches, what the fields become on save, which keys a
// connection test may send, and the French texts of its outcomes.
import type { ServiceSettings } from "../../lib/bridge";
import { mayCarryKey, serverAuthority } from "../../lib/serviceAddress";

export type PresetId = "builtin" | "openai" | "local" | "custom";

export interface ServiceFields {
  baseUrl: string;
  textModel: string;
  // "" stands for the chat server.
  transcriptionUrl: string;
  audioModel: string;
  // "" stands for the built-in limit.
  maxUploadMb: string;
  // null: the choice's default, never chosen by the user.
  groupedRequests: boolean | null;
}

export const BUILTIN_SERVICE: ServiceFields = {
  baseUrl: "https://api.kairo.voxadeo.com/v1",
  textModel: "voxa-text",
  transcriptionUrl: "",
  audioModel: "voxa-audio",
  maxUploadMb: "",
  groupedRequests: null,
};

export const DEFAULT_UPLOAD_MB = 25;

export interface Preset {
  id: PresetId;
  label: string;
  // What choosing it puts into the fields; the rest is kept as typed.
  fields: Partial<ServiceFields>;
}

export const PRESETS: readonly Preset[] = [
  { id: "builtin", label: "Service intégré", fields: BUILTIN_SERVICE },
  {
    id: "openai",
    label: "OpenAI",
    fields: {
      baseUrl: "https://api.openai.com/v1",
      transcriptionUrl: "",
      textModel: "gpt-4o-mini",
      audioModel: "whisper-1",
    },
  },
  {
    id: "local",
    label: "Serveurs locaux",
    fields: { baseUrl: "http://127.0.0.1:8080/v1", transcriptionUrl: "http://127.0.0.1:8081/v1" },
  },
  { id: "custom", label: "Personnalisé", fields: {} },
];

const withoutTrailingSlash = (url: string) => url.trim().replace(/\/+$/, "");

// The preset whose addresses the fields hold; the models stay the user's.
export function matchingPreset(fields: ServiceFields): PresetId {
  const chat = withoutTrailingSlash(fields.baseUrl);
  const transcription = withoutTrailingSlash(fields.transcriptionUrl);
  for (const preset of PRESETS) {
    const p = preset.fields;
    if (p.baseUrl === undefined) continue;
    if (chat === p.baseUrl && transcription === (p.transcriptionUrl ?? "")) return preset.id;
  }
  return "custom";
}

export function fieldsFromSettings(s: ServiceSettings): ServiceFields {
  return {
    baseUrl: s.baseUrl,
    textModel: s.textModel,
    transcriptionUrl: s.transcriptionUrl ?? "",
    audioModel: s.audioModel,
    maxUploadMb: s.maxUploadMb === null ? "" : String(s.maxUploadMb),
    groupedRequests: s.groupedRequests ?? null,
  };
}

// Grouped translation requests unless the user said otherwise: the engines
// on this computer group them (their processor reads every prompt); every
// other choice keeps one request per subtitle, as the core decides too.
export function groupedByDefault(_preset: PresetId): boolean {
  return false;
}

export function groupedShown(fields: ServiceFields, preset: PresetId): boolean {
  return fields.groupedRequests ?? groupedByDefault(preset);
}

export const UPLOAD_LIMIT_REFUSED = "La taille maximale d'envoi doit être un nombre de Mo positif.";

// What set_service_settings receives; the core checks the rest. A limit
// that is not a number is refused here, since the wire carries a number.
export function settingsFromFields(f: ServiceFields): ServiceSettings | { refused: string } {
  const limit = f.maxUploadMb.trim().replace(",", ".");
  let maxUploadMb: number | null = null;
  if (limit !== "") {
    maxUploadMb = Number(limit);
    if (!Number.isFinite(maxUploadMb) || maxUploadMb <= 0) return { refused: UPLOAD_LIMIT_REFUSED };
  }
  const transcriptionUrl = f.transcriptionUrl.trim();
  const settings: ServiceSettings = {
    baseUrl: f.baseUrl.trim(),
    textModel: f.textModel.trim(),
    transcriptionUrl: transcriptionUrl === "" ? null : transcriptionUrl,
    audioModel: f.audioModel.trim(),
    maxUploadMb,
  };
  // Left out while unchosen, so the default follows the servers chosen.
  if (f.groupedRequests !== null) settings.groupedRequests = f.groupedRequests;
  return settings;
}

// The key a server may be sent, from its key field: the entry when the user
// typed it, or the stored key when it belongs to that very server. A stored
// key never goes to a server it was not stored for.
export function keyForServer(url: string, entry: string, stored: string, storedFor: string) {
  const typed = entry.trim();
  if (typed === "" || !mayCarryKey(url)) return "";
  if (typed !== stored.trim()) return typed;
  return serverAuthority(url) === storedFor ? typed : "";
}

// What saving does with the transcription server's key field: a key to
// store, "" to delete the stored one, undefined to leave the store alone.
export function transcriptionKeyToSave(
  url: string,
  entry: string,
  stored: string,
  storedFor: string,
): string | undefined {
  const typed = entry.trim();
  if (serverAuthority(url) === storedFor) return typed === stored.trim() ? undefined : typed;
  return typed === "" || typed === stored.trim() ? undefined : typed;
}

export type ServerRole = "chat" | "transcription";

export type TestOutcome =
  { kind: "listed"; models: string[] } | { kind: "no-list" } | { kind: "failed"; reason: string };

export const SERVER_NAMES: Record<ServerRole, string> = {
  chat: "Serveur de chat",
  transcription: "Serveur de transcription",
};

export function outcomeText(role: ServerRole, outcome: TestOutcome): string {
  const name = SERVER_NAMES[role];
  switch (outcome.kind) {
    case "listed":
      return outcome.models.length === 0
        ? `${name} : joignable, aucun modèle annoncé.`
        : `${name} : joignable. Modèles : ${shortList(outcome.models)}.`;
    case "no-list":
      return role === "transcription"
        ? `${name} : joignable, sans liste de modèles (normal pour un serveur de transcription).`
        : `${name} : joignable, sans liste de modèles.`;
    case "failed":
      return `${name} : ${outcome.reason}`;
  }
}

function shortList(names: string[]): string {
  const shown = names.slice(0, 4).join(", ");
  return names.length > 4 ? `${shown} et ${names.length - 4} autre(s)` : shown;
}
