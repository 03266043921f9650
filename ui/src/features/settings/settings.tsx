// What the front end remembers between launches: the destination folder (in
// the shell's "settings.json" store), the API key (in the credential store,
// through the core) and the colour theme (local storage).
//
//   useSettings(): {
//     apiKey: string;              // trimmed; "" when none is stored
//     outputDir: string;           // "" when none was chosen
//     settingsReady: boolean;      // loading has finished, well or not
//     settingsError: string | null;
//     saveApiKey(text: string): Promise<void>;   // validates with the service first
//     deleteApiKey(): Promise<void>;
//     service: ServiceInfo | null;    // what the core calls; null until it says
//     keyRequired: boolean;           // false for a chat server on this machine
//     serviceSettings: ServiceSettings | null;   // the saved choice
//     serviceSettingsError: string | null;        // why it could not be read
//     transcriptionKey: string;       // of a transcription server of its own
//     saveService(settings, transcriptionKey?: string): Promise<void>;
//     saveOutputDir(path: string): Promise<boolean>; // false: kept for this session only
//                                                    // (the settings file cannot be loaded;
//                                                    // the next save tries it again)
//     burnInStyle: BurnInStyle;     // the burned subtitles' look (settings.json)
//     saveBurnInStyle(style): Promise<void>; // kept for this session when it cannot be saved
//     theme: "light" | "dark";
//     setTheme(theme: Theme): void;
//     toggleTheme(): void;
//   }
//
// The actions reject with an Error carrying the French text for our own
// refusals, and with the core's refusal text as it came otherwise.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import * as bridge from "../../lib/bridge";
import {
  DEFAULT_BURN_IN_STYLE,
  errorText,
  Store,
  type BurnInStyle,
  type JsonValue,
  type ServiceInfo,
  type ServiceSettings,
} from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { separateTranscriptionServer } from "../../lib/serviceAddress";
import { useToast } from "../../components/toast";
import { applyTheme, readStoredTheme, storeTheme, type Theme } from "../../components/themeStorage";

export const SETTINGS_FILE = "settings.json";
export const OUTPUT_DIR_KEY = "output_dir";
export const LEGACY_API_KEY = "api_key";
export const BURN_IN_STYLE_KEY = "burn_in_style";

export const SETTINGS_LOAD_FALLBACK = "Impossible de charger les paramètres sécurisés.";
export const EMPTY_KEY_MESSAGE = "La clé API ne peut pas être vide.";
export const INVALID_KEY_MESSAGE = "La clé API est invalide.";
export const NOT_READY_MESSAGE = "Les paramètres ne sont pas encore prêts.";
export const SERVICE_UNREADABLE = "Impossible de lire les réglages du service";

export interface SettingsApi {
  apiKey: string;
  outputDir: string;
  settingsReady: boolean;
  settingsError: string | null;
  saveApiKey: (text: string) => Promise<void>;
  deleteApiKey: () => Promise<void>;
  service: ServiceInfo | null;
  keyRequired: boolean;
  serviceSettings: ServiceSettings | null;
  serviceSettingsError: string | null;
  transcriptionKey: string;
  // Saves the choice, then the transcription server's own key when one is
  // given ("" deletes it), then reads back the keys and what the core calls.
  saveService: (settings: ServiceSettings, transcriptionKey?: string) => Promise<void>;
  // Asks the core again what it calls (after models are chosen, say).
  refreshService: () => Promise<void>;
  saveOutputDir: (path: string) => Promise<boolean>;
  burnInStyle: BurnInStyle;
  saveBurnInStyle: (style: BurnInStyle) => Promise<void>;
  theme: Theme;
  setTheme: (theme: Theme) => void;
  toggleTheme: () => void;
}

const SettingsContext = createContext<SettingsApi | null>(null);

const SIZES = ["small", "medium", "large"] as const;
const POSITIONS = ["bottom", "top"] as const;
const BACKGROUNDS = ["outline", "box"] as const;
const oneOf = <T extends string>(allowed: readonly T[], value: unknown, fallback: T): T =>
  allowed.find((a) => a === value) ?? fallback;

// A stored look from any version: what it does not say, or says wrongly,
// is the default's.
export function storedBurnInStyle(value: unknown): BurnInStyle {
  const stored = (typeof value === "object" && value !== null ? value : {}) as Record<
    string,
    unknown
  >;
  return {
    size: oneOf(SIZES, stored.size, DEFAULT_BURN_IN_STYLE.size),
    position: oneOf(POSITIONS, stored.position, DEFAULT_BURN_IN_STYLE.position),
    background: oneOf(BACKGROUNDS, stored.background, DEFAULT_BURN_IN_STYLE.background),
  };
}

const storedKey = async (server: bridge.KeyServer) =>
  ((await bridge.getApiKey(server)) ?? "").trim();

// What the core calls; null when it cannot say (logged).
async function readServiceInfo(): Promise<ServiceInfo | null> {
  try {
    const info = await bridge.getServiceInfo();
    return typeof info?.host === "string" && info.host !== "" ? info : null;
  } catch (e) {
    logger.error("Impossible de lire l'adresse du service:", e);
    return null;
  }
}

// The transcription server's own key, only when it is a server of its own.
async function readTranscriptionKey(info: ServiceInfo | null): Promise<string> {
  if (!info || !separateTranscriptionServer(info.base_url, info.transcription_base_url ?? ""))
    return "";
  try {
    return await storedKey("transcription");
  } catch (e) {
    logger.error("Impossible de lire la clé du serveur de transcription:", e);
    return "";
  }
}

async function removeLegacyKey(store: Store): Promise<void> {
  try {
    await store.delete(LEGACY_API_KEY);
    await store.save();
  } catch (e) {
    logger.error("Failed to remove migrated legacy API key:", e);
  }
}

export function SettingsProvider({ children }: { children: ReactNode }) {
  const { showToast } = useToast();
  const [apiKey, setApiKey] = useState("");
  const [outputDir, setOutputDir] = useState("");
  const [settingsReady, setSettingsReady] = useState(false);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [theme, setThemeState] = useState<Theme>(readStoredTheme);
  const [service, setService] = useState<ServiceInfo | null>(null);
  const [serviceSettings, setServiceSettings] = useState<ServiceSettings | null>(null);
  const [serviceSettingsError, setServiceSettingsError] = useState<string | null>(null);
  const [transcriptionKey, setTranscriptionKey] = useState("");
  const [burnInStyle, setBurnInStyle] = useState<BurnInStyle>({ ...DEFAULT_BURN_IN_STYLE });
  const store = useRef<Store | null>(null);

  useLayoutEffect(() => applyTheme(theme), [theme]);

  useEffect(() => {
    let tornDown = false;
    const load = async () => {
      let fileError: unknown = null;
      try {
        // A settings file that cannot be loaded still leaves the key in the
        // credential store to read.
        let file: Store | null = null;
        let legacyKey = "";
        try {
          file = await Store.load(SETTINGS_FILE);
          const dir = await file.get(OUTPUT_DIR_KEY);
          const look = await file.get(BURN_IN_STYLE_KEY);
          const legacyValue = await file.get(LEGACY_API_KEY);
          legacyKey = typeof legacyValue === "string" ? legacyValue.trim() : "";
          if (tornDown) return;
          store.current = file;
          if (typeof dir === "string" && dir !== "") setOutputDir(dir);
          if (look !== undefined) setBurnInStyle(storedBurnInStyle(look));
        } catch (e) {
          file = null;
          fileError = e;
        }
        if (tornDown) return;

        if (file && legacyKey !== "") {
          // A key earlier versions kept in plain text moves into the credential
          // store, as the key of the only service they knew: the built-in one,
          // whatever servers are chosen now.
          const builtinKey = await storedKey("builtin");
          if (tornDown) return;
          if (builtinKey === "") await bridge.setApiKey(legacyKey, "builtin");
          if (tornDown) return;
          await removeLegacyKey(file);
        }
        const chatKey = await storedKey("chat");
        if (tornDown) return;
        if (chatKey !== "") setApiKey(chatKey);
        if (fileError !== null) {
          setSettingsError(errorText(fileError) || SETTINGS_LOAD_FALLBACK);
          logger.error("Failed to init settings:", fileError);
        }
      } catch (e) {
        if (tornDown) return;
        setSettingsError(errorText(e) || SETTINGS_LOAD_FALLBACK);
        logger.error("Failed to init settings:", e);
      } finally {
        if (!tornDown) setSettingsReady(true);
      }
    };
    void load();
    return () => {
      tornDown = true;
    };
  }, []);

  // The service choice loads apart from the key: a core without it still runs.
  useEffect(() => {
    let tornDown = false;
    void (async () => {
      const info = await readServiceInfo();
      if (tornDown) return;
      setService(info);
      const key = await readTranscriptionKey(info);
      if (!tornDown) setTranscriptionKey(key);
    })();
    bridge.getServiceSettings().then(
      (saved) => {
        if (!tornDown) setServiceSettings(saved);
      },
      (e: unknown) => {
        logger.error("Impossible de lire le choix du service:", e);
        if (tornDown) return;
        const reason = errorText(e);
        setServiceSettingsError(
          reason ? `${SERVICE_UNREADABLE} : ${reason}` : `${SERVICE_UNREADABLE}.`,
        );
      },
    );
    return () => {
      tornDown = true;
    };
  }, []);

  useEffect(() => {
    if (settingsError) showToast(`Erreur paramètres: ${settingsError}`, "error");
  }, [settingsError, showToast]);

  const saveApiKey = useCallback(async (text: string) => {
    const key = text.trim();
    if (key === "") throw new Error(EMPTY_KEY_MESSAGE);
    const accepted = await bridge.validateApiKey(key);
    if (!accepted) throw new Error(INVALID_KEY_MESSAGE);
    await bridge.setApiKey(key);
    setApiKey(key);
  }, []);

  const deleteApiKey = useCallback(async () => {
    await bridge.deleteApiKey();
    setApiKey("");
  }, []);

  const saveService = useCallback(async (next: ServiceSettings, ownKey?: string) => {
    const saved = await bridge.setServiceSettings(next);
    setServiceSettings(saved);
    setServiceSettingsError(null);
    const info = await readServiceInfo();
    setService(info);
    try {
      if (ownKey !== undefined) {
        const key = ownKey.trim();
        if (key !== "") await bridge.setApiKey(key, "transcription");
        else await bridge.deleteApiKey("transcription");
      }
    } finally {
      // Keys are kept per server: the new servers' keys replace the old ones'.
      setApiKey(await storedKey("chat").catch(() => ""));
      setTranscriptionKey(await readTranscriptionKey(info));
    }
  }, []);

  const refreshService = useCallback(async () => {
    setService(await readServiceInfo());
  }, []);

  const saveOutputDir = useCallback(
    async (path: string) => {
      if (!settingsReady) throw new Error(NOT_READY_MESSAGE);
      let file = store.current;
      if (!file) {
        // The file could not be loaded at start: try it again now, and if it
        // still cannot be, the folder serves this session all the same.
        try {
          file = await Store.load(SETTINGS_FILE);
          store.current = file;
        } catch (e) {
          logger.error("Failed to load the settings file again:", e);
          setOutputDir(path);
          return false;
        }
      }
      await file.set(OUTPUT_DIR_KEY, path);
      await file.save();
      setOutputDir(path);
      return true;
    },
    [settingsReady],
  );

  const saveBurnInStyle = useCallback(async (next: BurnInStyle) => {
    // The look applies at once; storing it is for the next launches.
    setBurnInStyle(next);
    const file = store.current;
    if (!file) return;
    const value: JsonValue = {
      size: next.size,
      position: next.position,
      background: next.background,
    };
    await file.set(BURN_IN_STYLE_KEY, value);
    await file.save();
  }, []);

  const setTheme = useCallback((next: Theme) => {
    setThemeState(next);
    // The class first, so the window changes even when storing fails.
    applyTheme(next);
    storeTheme(next);
  }, []);

  const toggleTheme = useCallback(
    () => setTheme(theme === "dark" ? "light" : "dark"),
    [setTheme, theme],
  );

  const value = useMemo<SettingsApi>(
    () => ({
      apiKey,
      outputDir,
      settingsReady,
      settingsError,
      saveApiKey,
      deleteApiKey,
      service,
      keyRequired: service?.key_required !== false,
      serviceSettings,
      serviceSettingsError,
      transcriptionKey,
      saveService,
      refreshService,
      saveOutputDir,
      burnInStyle,
      saveBurnInStyle,
      theme,
      setTheme,
      toggleTheme,
    }),
    [
      apiKey,
      outputDir,
      settingsReady,
      settingsError,
      saveApiKey,
      deleteApiKey,
      service,
      serviceSettings,
      serviceSettingsError,
      transcriptionKey,
      saveService,
      refreshService,
      saveOutputDir,
      burnInStyle,
      saveBurnInStyle,
      theme,
      setTheme,
      toggleTheme,
    ],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsApi {
  const value = useContext(SettingsContext);
  if (!value) throw new Error("useSettings needs a SettingsProvider");
  return value;
}
