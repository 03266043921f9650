// The service: which servers transcribe and translate, with which models.
// A preset fills the fields as a starting point; "Tester la connexion" asks
// each server for its models and offers them in the model fields.
import { Eye, EyeOff, PlugZap, Server } from "lucide-react";
import { useId, useState, type FormEvent } from "react";
import { errorText, listServiceModels } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { separateTranscriptionServer, serverAuthority } from "../../lib/serviceAddress";
import { useToast } from "../../components/toast";
import { useSettings } from "../../features/settings/settings";
import {
  BUILTIN_SERVICE,
  DEFAULT_UPLOAD_MB,
  PRESETS,
  fieldsFromSettings,
  groupedShown,
  keyForServer,
  matchingPreset,
  outcomeText,
  settingsFromFields,
  transcriptionKeyToSave,
  type PresetId,
  type ServerRole,
  type ServiceFields,
  type TestOutcome,
} from "./serviceChoice";

export const SERVICE_SAVED = "Service enregistré";
export const TEST_BUTTON = "Tester la connexion";
export const SAVE_BUTTON = "Enregistrer le service";

export const GROUPED_LABEL = "Regrouper les requêtes";
export const GROUPED_NOTE =
  "Beaucoup moins de requêtes : utile pour les offres gratuites et les serveurs lents.";

export const FIELD_LABELS = {
  baseUrl: "URL du serveur de chat",
  textModel: "Modèle de chat",
  transcriptionUrl: "URL du serveur de transcription",
  audioModel: "Modèle de transcription",
  transcriptionKey: "Clé API du serveur de transcription",
  maxUploadMb: "Limite d'envoi (Mo)",
} as const;

export interface ServiceSectionProps {
  // The key field's entry below, which a test sends to the chat server.
  keyEntry: string;
  keyShown: boolean;
  onToggleShown: () => void;
}

type Outcomes = Partial<Record<ServerRole, TestOutcome>>;

async function askModels(url: string, apiKey: string): Promise<TestOutcome> {
  try {
    const answer = await listServiceModels(url, apiKey);
    return Array.isArray(answer?.models)
      ? { kind: "listed", models: answer.models.filter((m) => typeof m === "string") }
      : { kind: "no-list" };
  } catch (e) {
    logger.error("Test de connexion:", e);
    return { kind: "failed", reason: errorText(e) };
  }
}

export function ServiceSection({ keyEntry, keyShown, onToggleShown }: ServiceSectionProps) {
  const { apiKey, service, serviceSettings, transcriptionKey, saveService } = useSettings();
  const { showToast } = useToast();
  const ids = useId();
  const [fields, setFields] = useState<ServiceFields>(() =>
    serviceSettings ? fieldsFromSettings(serviceSettings) : BUILTIN_SERVICE,
  );
  const [preset, setPreset] = useState<PresetId>(() => matchingPreset(fields));
  const [ownKeyEntry, setOwnKeyEntry] = useState(transcriptionKey);
  const [outcomes, setOutcomes] = useState<Outcomes>({});
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);

  // The saved choice and key, drawn afresh on every opening and after every
  // save; settled while drawing, so no frame shows the old ones.
  const [source, setSource] = useState({ serviceSettings, transcriptionKey });
  if (source.serviceSettings !== serviceSettings) {
    setSource({ serviceSettings, transcriptionKey });
    if (serviceSettings) {
      const saved = fieldsFromSettings(serviceSettings);
      setFields(saved);
      setPreset(matchingPreset(saved));
    }
  }
  if (source.transcriptionKey !== transcriptionKey) {
    setSource({ serviceSettings, transcriptionKey });
    setOwnKeyEntry(transcriptionKey);
  }

  // The servers the stored keys belong to.
  const savedChat = serverAuthority(service?.base_url ?? "");
  const savedTranscription = serverAuthority(service?.transcription_base_url ?? "");
  const ownServer = separateTranscriptionServer(fields.baseUrl, fields.transcriptionUrl);

  const edit = (name: Exclude<keyof ServiceFields, "groupedRequests">, value: string) => {
    const next = { ...fields, [name]: value };
    setFields(next);
    setRefusal(null);
    // Typed addresses that no longer match the preset make the choice custom.
    if (name === "baseUrl" || name === "transcriptionUrl") setPreset(matchingPreset(next));
  };

  const choose = (id: PresetId) => {
    setPreset(id);
    setRefusal(null);
    setOutcomes({});
    const chosen = PRESETS.find((p) => p.id === id);
    if (chosen) setFields((current) => ({ ...current, ...chosen.fields }));
  };

  const chatKey = () => keyForServer(fields.baseUrl, keyEntry, apiKey, savedChat);
  const transcriptionTestKey = () =>
    ownServer
      ? keyForServer(fields.transcriptionUrl, ownKeyEntry, transcriptionKey, savedTranscription)
      : chatKey();

  const test = async () => {
    setTesting(true);
    setOutcomes({});
    try {
      const chatUrl = fields.baseUrl.trim();
      const transcriptionUrl = fields.transcriptionUrl.trim();
      const [chat, transcription] = await Promise.all([
        askModels(chatUrl, chatKey()),
        transcriptionUrl !== "" && transcriptionUrl !== chatUrl
          ? askModels(transcriptionUrl, transcriptionTestKey())
          : Promise.resolve(undefined),
      ]);
      setOutcomes(transcription ? { chat, transcription } : { chat });
    } finally {
      setTesting(false);
    }
  };

  const save = async (event: FormEvent) => {
    event.preventDefault();
    const settings = settingsFromFields(fields);
    if ("refused" in settings) {
      setRefusal(settings.refused);
      return;
    }
    const ownKey = ownServer
      ? transcriptionKeyToSave(
          fields.transcriptionUrl,
          ownKeyEntry,
          transcriptionKey,
          savedTranscription,
        )
      : undefined;
    setSaving(true);
    setRefusal(null);
    try {
      await saveService(settings, ownKey);
      showToast(SERVICE_SAVED, "success");
    } catch (e) {
      logger.error("Erreur d'enregistrement du service:", e);
      setRefusal(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const busy = !serviceSettings || saving || testing;
  // A server with no list (or a failed test) leaves the other's names out.
  const chatModels = outcomes.chat?.kind === "listed" ? outcomes.chat.models : [];
  const transcriptionModels =
    outcomes.transcription === undefined
      ? chatModels
      : outcomes.transcription.kind === "listed"
        ? outcomes.transcription.models
        : [];

  const field = (
    name: Exclude<keyof ServiceFields, "maxUploadMb" | "groupedRequests">,
    options: { placeholder?: string; models?: string[] } = {},
  ) => {
    const id = `${ids}-${name}`;
    const listId = options.models && options.models.length > 0 ? `${id}-models` : undefined;
    return (
      <div className="settings-field">
        <label htmlFor={id} className="settings-field-label">
          {FIELD_LABELS[name]}
        </label>
        <input
          id={id}
          className="settings-input"
          value={fields[name]}
          placeholder={options.placeholder}
          list={listId}
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          onChange={(e) => edit(name, e.target.value)}
        />
        {listId && (
          <datalist id={listId}>
            {options.models!.map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
        )}
      </div>
    );
  };

  return (
    <form className="settings-section settings-service" onSubmit={(e) => void save(e)}>
      <fieldset className="settings-presets" disabled={busy}>
        <legend className="settings-label">
          <Server aria-hidden="true" />
          Service
        </legend>
        <div className="settings-preset-choices">
          {PRESETS.map((p) => (
            <label key={p.id} className="settings-preset">
              <input
                type="radio"
                name={`${ids}-preset`}
                value={p.id}
                checked={preset === p.id}
                onChange={() => choose(p.id)}
              />
              <span>{p.label}</span>
            </label>
          ))}
        </div>
      </fieldset>

      {field("baseUrl", { placeholder: "https://…/v1" })}
      {field("textModel", { models: chatModels })}
      {field("transcriptionUrl", { placeholder: "Vide : le serveur de chat" })}
      {field("audioModel", { models: transcriptionModels })}

      {ownServer && (
        <div className="settings-field">
          <label htmlFor={`${ids}-own-key`} className="settings-field-label">
            {FIELD_LABELS.transcriptionKey}
          </label>
          <div className="settings-key-field">
            <input
              id={`${ids}-own-key`}
              type={keyShown ? "text" : "password"}
              className="settings-input settings-input--key"
              value={ownKeyEntry}
              placeholder="Vide : aucune clé"
              autoComplete="off"
              spellCheck={false}
              disabled={busy}
              onChange={(e) => setOwnKeyEntry(e.target.value)}
            />
            <button
              type="button"
              className="icon-button settings-key-toggle"
              aria-label={
                keyShown ? "Masquer la clé de transcription" : "Afficher la clé de transcription"
              }
              title={keyShown ? "Masquer" : "Afficher"}
              onClick={onToggleShown}
            >
              {keyShown ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
            </button>
          </div>
        </div>
      )}

      <div className="settings-field">
        <label htmlFor={`${ids}-upload`} className="settings-field-label">
          {FIELD_LABELS.maxUploadMb}
        </label>
        <input
          id={`${ids}-upload`}
          className="settings-input settings-input--short"
          inputMode="decimal"
          value={fields.maxUploadMb}
          placeholder={String(DEFAULT_UPLOAD_MB)}
          autoComplete="off"
          disabled={busy}
          onChange={(e) => edit("maxUploadMb", e.target.value)}
        />
      </div>

      <div className="settings-field">
        <label className="settings-check">
          <input
            type="checkbox"
            checked={groupedShown(fields, preset)}
            disabled={busy}
            aria-describedby={`${ids}-grouped-note`}
            onChange={(e) => setFields({ ...fields, groupedRequests: e.target.checked })}
          />
          <span className="settings-field-label">{GROUPED_LABEL}</span>
        </label>
        <p id={`${ids}-grouped-note`} className="settings-note">
          {GROUPED_NOTE}
        </p>
      </div>

      {refusal !== null && (
        <p className="settings-refusal" role="alert">
          {refusal}
        </p>
      )}
      <div aria-live="polite">
        {(outcomes.chat || outcomes.transcription) && (
          <ul className="settings-test-results" aria-label="Résultat du test">
            {(["chat", "transcription"] as const).map((role) => {
              const outcome = outcomes[role];
              if (!outcome) return null;
              return (
                <li
                  key={role}
                  className={
                    outcome.kind === "failed" ? "settings-test-failed" : "settings-test-ok"
                  }
                >
                  {outcomeText(role, outcome)}
                </li>
              );
            })}
          </ul>
        )}
      </div>

      <div className="settings-key-actions">
        <button type="button" className="btn-secondary" disabled={busy} onClick={() => void test()}>
          <PlugZap aria-hidden="true" />
          {testing ? "Test en cours..." : TEST_BUTTON}
        </button>
        <button type="submit" className="btn-primary" disabled={busy}>
          {saving ? "Enregistrement..." : SAVE_BUTTON}
        </button>
      </div>
    </form>
  );
}
