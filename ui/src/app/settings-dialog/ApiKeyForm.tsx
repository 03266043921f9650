// The API key: typed, shown or masked, validated and stored, or deleted.
import { Eye, EyeOff, Key, Trash } from "lucide-react";
import { useCallback, useState, type FormEvent } from "react";
import { errorString } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { useConfirm } from "../../components/confirm";
import { useToast } from "../../components/toast";
import { useSettings } from "../../features/settings/settings";
import { KEY_PREFIX_HINT, canDeleteKey, canSaveKey } from "./settingsRules";

export const KEY_SAVED = "Clé API enregistrée avec succès";
export const KEY_DELETED = "Clé API supprimée";
// The key is checked by, and stored for, the saved chat server: never one
// merely shown in the fields.
export const KEY_WAITS_FOR_SERVICE =
  "Enregistrez d'abord le service choisi ci-dessus : la clé sera vérifiée par son serveur de chat.";
export const DELETE_KEY_QUESTION = {
  title: "Supprimer la clé API ?",
  message: "La clé API sera supprimée du coffre sécurisé du système.",
  confirmLabel: "Supprimer",
  variant: "danger",
} as const;

export interface ApiKeyFormProps {
  onClose: () => void;
  // Owned by the dialog: the service section tests with what is typed here.
  keyEntry: string;
  onKeyEntry: (entry: string) => void;
  // Owned by the dialog, so the choice outlives a close.
  keyShown: boolean;
  onToggleShown: () => void;
  // The service fields name a chat server not saved yet.
  chatServerPending?: boolean;
}

export function ApiKeyForm({
  onClose,
  keyEntry,
  onKeyEntry: setKeyEntry,
  keyShown,
  onToggleShown,
  chatServerPending = false,
}: ApiKeyFormProps) {
  const { apiKey, settingsReady, saveApiKey, deleteApiKey } = useSettings();
  const { askConfirmation } = useConfirm();
  const { showToast } = useToast();
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);

  const canSave = canSaveKey(settingsReady, saving, keyEntry, apiKey) && !chatServerPending;
  const canDelete = canDeleteKey(settingsReady, deleting, apiKey);

  const save = useCallback(
    async (event?: FormEvent) => {
      event?.preventDefault();
      if (!canSave) return;
      setSaving(true);
      try {
        await saveApiKey(keyEntry.trim());
        showToast(KEY_SAVED, "success");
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
      const confirmed = await askConfirmation(DELETE_KEY_QUESTION);
      if (!confirmed) return;
      try {
        await deleteApiKey();
        showToast(KEY_DELETED, "success");
        // Only a deletion that happened empties the field.
        setKeyEntry("");
      } catch (e) {
        logger.error("Erreur de suppression de la clé API:", e);
        showToast(`Erreur de suppression: ${errorString(e)}`, "error");
      }
    } finally {
      setDeleting(false);
    }
  }, [askConfirmation, deleteApiKey, setKeyEntry, showToast]);

  const fieldDisabled = !settingsReady || saving || deleting;

  return (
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
          disabled={fieldDisabled}
          onChange={(e) => setKeyEntry(e.target.value)}
        />
        <button
          type="button"
          className="icon-button settings-key-toggle"
          aria-label={keyShown ? "Masquer" : "Afficher"}
          title={keyShown ? "Masquer" : "Afficher"}
          disabled={!settingsReady}
          onClick={onToggleShown}
        >
          {keyShown ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
        </button>
      </div>
      <p className="settings-note">
        Nécessaire pour lancer la traduction. Stockée dans le coffre sécurisé du système.
      </p>
      {chatServerPending && (
        <p id="api-key-waits" className="settings-note" role="status">
          {KEY_WAITS_FOR_SERVICE}
        </p>
      )}
      <div className="settings-key-actions">
        <button
          type="submit"
          className="btn-primary"
          disabled={!canSave}
          aria-describedby={chatServerPending ? "api-key-waits" : undefined}
        >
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
  );
}
