import { RefreshCw } from "lucide-react";
import { useCallback, useState } from "react";
import { useUpdates } from "../../features/updates/updates";

// The dialog keeps this, so a check still running shows as busy on reopening.
export function useUpdatesCheck() {
  const { checkForUpdates } = useUpdates();
  const [checking, setChecking] = useState(false);

  const check = useCallback(async () => {
    setChecking(true);
    try {
      await checkForUpdates(true);
    } finally {
      setChecking(false);
    }
  }, [checkForUpdates]);

  return { checking, check };
}

export function UpdatesRow({ checking, check }: ReturnType<typeof useUpdatesCheck>) {
  return (
    <div className="settings-section settings-row">
      <div className="settings-row-text">
        <h3 className="settings-row-title">Mises à jour</h3>
        <p className="settings-row-line">Vérification automatique au démarrage</p>
      </div>
      <button
        type="button"
        className="btn-secondary"
        disabled={checking}
        onClick={() => void check()}
      >
        <RefreshCw className={checking ? "spin" : undefined} aria-hidden="true" />
        {checking ? "Vérification..." : "Vérifier"}
      </button>
    </div>
  );
}
