// The settings dialog: API key, theme, FFmpeg copy, old files, updates and
// the version. It stays mounted with the main screen, so what it holds (the
// shown/masked choice, the version) outlives a close.
import { Eye, EyeOff, Key, Moon, RefreshCw, Settings, Sun, Trash, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { cleanupOutputDir, errorString, getAppVersion } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { useConfirm } from "../../components/confirm";
import { ModalLayer } from "../../components/ModalLayer";
import { useModalFocus } from "../../components/modalFocus";
import { useToast } from "../../components/toast";
import { UNINSTALL_DURING_RUN, useFfmpeg } from "../../features/ffmpeg/ffmpeg";
import { useSettings } from "../../features/settings/settings";
import { useUpdates } from "../../features/updates/updates";
import { KEY_PREFIX_HINT, canDeleteKey, canSaveKey, cleanupMessage } from "./settingsRules";
import "./settingsDialog.css";

export interface SettingsDialogProps {
  isOpen: boolean;
  onClose: () => void;
}

function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let alive = true;
    getAppVersion().then(
      (v) => {
        if (alive && typeof v === "string") setVersion(v);
      },
      (e: unknown) => logger.error("Failed to get app version:", e),
    );
    return () => {
      alive = false;
    };
  }, []);
  return version;
}

export function SettingsDialog({ isOpen, onClose }: SettingsDialogProps) {
  const { apiKey, settingsReady, saveApiKey, deleteApiKey, theme, toggleTheme } = useSettings();
  const { ffmpegSource, canUninstallFFmpeg, uninstallFFmpeg } = useFfmpeg();
  const { askConfirmation } = useConfirm();
  const { showToast } = useToast();
  const { checkForUpdates } = useUpdates();
  const version = useAppVersion();

  const [keyEntry, setKeyEntry] = useState(apiKey);
  const [keyShown, setKeyShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [checking, setChecking] = useState(false);
  const [cleaning, setCleaning] = useState(false);

  // The field shows the stored key on every opening and follows it while open.
  const [keySource, setKeySource] = useState({ isOpen, apiKey });
  if (keySource.isOpen !== isOpen || keySource.apiKey !== apiKey) {
    setKeySource({ isOpen, apiKey });
    if (isOpen) setKeyEntry(apiKey);
  }

  const panelRef = useRef<HTMLDivElement>(null);
  useModalFocus(panelRef, isOpen, onClose);

  const canSave = canSaveKey(settingsReady, saving, keyEntry, apiKey);
  const canDelete = canDeleteKey(settingsReady, deleting, apiKey);

  const save = useCallback(
    async (event?: FormEvent) => {
      event?.preventDefault();
      if (!canSave) return;
      setSaving(true);
      try {
        await saveApiKey(keyEntry.trim());
        showToast("Clé API enregistrée avec succès", "success");
        onClose();
      } catch (e) {
        logger.error("Erreur de sauvegarde de la clé API:", e);
        showToast(`Erreur de sauvegarde: ${errorString(e)}`, "error");
      } finally {
        setSaving(false);
      }
    },
    [canSave, keyEntry, onClose, saveApiKey, showToast],
  );

  const remove = useCallback(async () => {
    setDeleting(true);
    try {
      const confirmed = await askConfirmation({
        title: "Supprimer la clé API ?",
        message: "La clé API sera supprimée du coffre sécurisé du système.",
        confirmLabel: "Supprimer",
        variant: "danger",
      });
      if (!confirmed) return;
      try {
        await deleteApiKey();
        showToast("Clé API supprimée", "success");
        // Only a deletion that happened empties the field.
        setKeyEntry("");
      } catch (e) {
        logger.error("Erreur de suppression de la clé API:", e);
        showToast(`Erreur de suppression: ${errorString(e)}`, "error");
      }
    } finally {
      setDeleting(false);
    }
  }, [askConfirmation, deleteApiKey, showToast]);

  const uninstall = useCallback(async () => {
    const confirmed = await askConfirmation({
      title: "Désinstaller FFmpeg ?",
      message: "Cette action supprimera l’installation locale de FFmpeg gérée par l’application.",
      confirmLabel: "Désinstaller",
      variant: "danger",
    });
    if (!confirmed) return;
    try {
      await uninstallFFmpeg();
      showToast("FFmpeg désinstallé", "success");
    } catch (e) {
      logger.error("Erreur lors de la désinstallation de FFmpeg:", e);
      // A refusal the person can act on is worth more than "Echec".
      showToast(errorString(e) === UNINSTALL_DURING_RUN ? UNINSTALL_DURING_RUN : "Echec", "error");
    }
  }, [askConfirmation, showToast, uninstallFFmpeg]);

  const cleanUp = useCallback(async () => {
    setCleaning(true);
    try {
      const confirmed = await askConfirmation({
        title: "Nettoyer les anciens fichiers ?",
        message: "Cette action supprimera les anciens fichiers générés dans AppData/output.",
        confirmLabel: "Nettoyer",
        variant: "danger",
      });
      if (!confirmed) return;
      try {
        showToast(cleanupMessage(await cleanupOutputDir()), "success");
      } catch (e) {
        logger.error("Erreur nettoyage output:", e);
        showToast(`Erreur de nettoyage: ${errorString(e)}`, "error");
      }
    } finally {
      setCleaning(false);
    }
  }, [askConfirmation, showToast]);

  const checkUpdates = useCallback(async () => {
    setChecking(true);
    try {
      await checkForUpdates(true);
    } finally {
      setChecking(false);
    }
  }, [checkForUpdates]);

  if (!isOpen) return null;
  const dark = theme === "dark";
  const keyFieldDisabled = !settingsReady || saving || deleting;

  return (
    <ModalLayer
      name="settings"
      backdropLabel="Fermer les paramètres"
      onBackdrop={onClose}
      panelRef={panelRef}
      labelledBy="settings-title"
    >
      <div className="settings-section settings-title-row">
        <Settings className="settings-title-icon" aria-hidden="true" />
        <h2 id="settings-title" className="settings-title">
          Paramètres
        </h2>
        <button type="button" className="icon-button" aria-label="Fermer" onClick={onClose}>
          <X aria-hidden="true" />
        </button>
      </div>

      <form className="settings-section settings-key" onSubmit={(e) => void save(e)}>
        <label htmlFor="api-key-input" className="settings-label">
          <Key aria-hidden="true" />
          Clé API
        </label>
        <div className="settings-key-field">
          <input
            id="api-key-input"
            type={keyShown ? "text" : "password"}
            className="settings-key-input"
            value={keyEntry}
            placeholder={KEY_PREFIX_HINT}
            autoComplete="off"
            spellCheck={false}
            disabled={keyFieldDisabled}
            onChange={(e) => setKeyEntry(e.target.value)}
          />
          <button
            type="button"
            className="icon-button settings-key-toggle"
            aria-label={keyShown ? "Masquer" : "Afficher"}
            title={keyShown ? "Masquer" : "Afficher"}
            disabled={!settingsReady}
            onClick={() => setKeyShown((shown) => !shown)}
          >
            {keyShown ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
          </button>
        </div>
        <p className="settings-note">
          Nécessaire pour lancer la traduction. Stockée dans le coffre sécurisé du système.
        </p>
        <div className="settings-key-actions">
          <button type="submit" className="btn-primary" disabled={!canSave}>
            {saving ? "Validation..." : "Enregistrer"}
          </button>
          <button
            type="button"
            className="btn-secondary"
            disabled={!canDelete}
            onClick={() => void remove()}
          >
            <Trash aria-hidden="true" />
            {deleting ? "Suppression..." : "Supprimer"}
          </button>
        </div>
      </form>

      <div className="settings-section settings-row">
        <div className="settings-row-text">
          <h3 className="settings-row-title">Apparence</h3>
          <p className="settings-row-line">{dark ? "Mode Sombre" : "Mode Clair"}</p>
        </div>
        <button type="button" className="btn-secondary" onClick={toggleTheme}>
          {dark ? <Sun aria-hidden="true" /> : <Moon aria-hidden="true" />}
          {dark ? "Clair" : "Sombre"}
        </button>
      </div>

      <div className="settings-section settings-row">
        <div className="settings-row-text">
          <h3 className="settings-row-title">Moteur FFmpeg</h3>
          <p className="settings-row-line">
            <span className="settings-status-dot" aria-hidden="true" />
            {ffmpegSource === "system"
              ? "Opérationnel - installation système"
              : "Opérationnel - installation locale"}
          </p>
        </div>
        {canUninstallFFmpeg && (
          <button
            type="button"
            className="icon-button settings-danger-button"
            aria-label="Désinstaller FFmpeg"
            title="Désinstaller FFmpeg"
            onClick={() => void uninstall()}
          >
            <Trash aria-hidden="true" />
          </button>
        )}
      </div>

      <div className="settings-section settings-row">
        <div className="settings-row-text">
          <h3 className="settings-row-title">Anciens fichiers</h3>
          <p className="settings-row-line">Nettoyage du dossier AppData/output</p>
        </div>
        <button
          type="button"
          className="btn-secondary"
          disabled={cleaning}
          onClick={() => void cleanUp()}
        >
          <Trash aria-hidden="true" />
          {cleaning ? "Nettoyage..." : "Nettoyer"}
        </button>
      </div>

      <div className="settings-section settings-row">
        <div className="settings-row-text">
          <h3 className="settings-row-title">Mises à jour</h3>
          <p className="settings-row-line">Vérification automatique au démarrage</p>
        </div>
        <button
          type="button"
          className="btn-secondary"
          disabled={checking}
          onClick={() => void checkUpdates()}
        >
          <RefreshCw className={checking ? "spin" : undefined} aria-hidden="true" />
          {checking ? "Vérification..." : "Vérifier"}
        </button>
      </div>

      {version !== "" && <p className="settings-version">Version {version}</p>}
    </ModalLayer>
  );
}
