import { FolderOpen } from "lucide-react";
import { useCallback, useState } from "react";
import { errorString, getLogFolder, openPath } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { useToast } from "../../components/toast";

export const OPEN_LOG_FOLDER = "Ouvrir le dossier du journal";
export const LOG_FOLDER_FAILED = "Impossible d'ouvrir le dossier du journal";

// The log a person attaches to a report: the folder opens in the file manager.
export function LogRow() {
  const { showToast } = useToast();
  const [opening, setOpening] = useState(false);

  const openFolder = useCallback(async () => {
    setOpening(true);
    try {
      await openPath(await getLogFolder());
    } catch (e) {
      logger.error("Erreur ouverture du journal:", e);
      showToast(`${LOG_FOLDER_FAILED}: ${errorString(e)}`, "error");
    } finally {
      setOpening(false);
    }
  }, [showToast]);

  return (
    <div className="settings-section settings-row">
      <div className="settings-row-text">
        <h3 className="settings-row-title">Journal</h3>
        <p className="settings-row-line">
          Le journal de l&apos;application, à joindre à un signalement de problème
        </p>
      </div>
      <button
        type="button"
        className="btn-secondary"
        disabled={opening}
        onClick={() => void openFolder()}
      >
        <FolderOpen aria-hidden="true" />
        {OPEN_LOG_FOLDER}
      </button>
    </div>
  );
}
