import { Trash } from "lucide-react";
import { useCallback, useState } from "react";
import { cleanupOutputDir, errorString } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { useConfirm } from "../../components/confirm";
import { useToast } from "../../components/toast";
import { cleanupMessage } from "./settingsRules";

export const CLEANUP_QUESTION = {
  title: "Nettoyer les anciens fichiers ?",
  message: "Cette action supprimera les anciens fichiers générés dans AppData/output.",
  confirmLabel: "Nettoyer",
  variant: "danger",
} as const;

// The dialog keeps this, so a clean-up still running shows as busy on reopening.
export function useOldFilesCleanup() {
  const { askConfirmation } = useConfirm();
  const { showToast } = useToast();
  const [cleaning, setCleaning] = useState(false);

  const cleanUp = useCallback(async () => {
    setCleaning(true);
    try {
      const confirmed = await askConfirmation(CLEANUP_QUESTION);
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

  return { cleaning, cleanUp };
}

export function OldFilesRow({ cleaning, cleanUp }: ReturnType<typeof useOldFilesCleanup>) {
  return (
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
  );
}
