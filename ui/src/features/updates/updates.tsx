// Self-update: a check 2000 ms after the shell starts, and on request from the
// settings dialog.
//
//   useUpdates(): {
//     checkForUpdates(manual: boolean): Promise<void>; // never rejects; ends after any question and download
//     checking: boolean;                               // a manual check is under way
//   }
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
import { errorString } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { useConfirm } from "../../components/confirm";
import { useToast } from "../../components/toast";

export const AUTOMATIC_CHECK_DELAY_MS = 2000;

export interface UpdatesApi {
  checkForUpdates: (manual: boolean) => Promise<void>;
  checking: boolean;
}

// What the native side answers when this build has no update address.
export const UPDATES_NOT_CONFIGURED =
  "Les mises à jour ne sont pas configurées dans cette version.";
// What it answers when the package manager owns the installation.
export const UPDATES_BY_PACKAGE_MANAGER =
  "Installée par le gestionnaire de paquets : mettez-la à jour avec lui.";
const QUIET_WHEN_AUTOMATIC = new Set([UPDATES_NOT_CONFIGURED, UPDATES_BY_PACKAGE_MANAGER]);

const UpdatesContext = createContext<UpdatesApi | null>(null);

export function UpdatesProvider({ children }: { children: ReactNode }) {
  const { showToast } = useToast();
  const { askConfirmation } = useConfirm();
  const [manualChecks, setManualChecks] = useState(0);

  const checkForUpdates = useCallback(
    async (manual: boolean) => {
      if (manual) setManualChecks((n) => n + 1);
      try {
        logger.info("Vérification des mises à jour...");
        const update = await bridge.checkUpdate();
        logger.debug("Résultat:", update);
        if (!update || !update.available) {
          if (manual) showToast("Vous avez déjà la dernière version", "success");
          return;
        }
        const accepted = await askConfirmation({
          title: `Nouvelle version ${update.version} disponible`,
          message: "Voulez-vous télécharger et installer la mise à jour maintenant ?",
          confirmLabel: "Mettre à jour",
        });
        if (!accepted) return;
        showToast("Téléchargement de la mise à jour...", "success");
        await bridge.downloadAndInstallUpdate(update);
        await bridge.restartApp();
      } catch (e) {
        // A build without an update address, or one the package manager
        // updates, has nothing to check: only a check the person asked for
        // says so.
        if (!manual && QUIET_WHEN_AUTOMATIC.has(errorString(e))) {
          logger.info("Mises à jour non gérées par l'application:", errorString(e));
          return;
        }
        logger.error("Erreur lors de la vérification des mises à jour:", e);
        showToast(`Erreur de mise à jour: ${errorString(e)}`, "error");
      } finally {
        if (manual) setManualChecks((n) => n - 1);
      }
    },
    [askConfirmation, showToast],
  );

  // Armed once per shell start, whatever re-renders follow.
  const latestCheck = useRef(checkForUpdates);
  useLayoutEffect(() => {
    latestCheck.current = checkForUpdates;
  });
  useEffect(() => {
    const timer = window.setTimeout(
      () => void latestCheck.current(false),
      AUTOMATIC_CHECK_DELAY_MS,
    );
    return () => window.clearTimeout(timer);
  }, []);

  const value = useMemo(
    () => ({ checkForUpdates, checking: manualChecks > 0 }),
    [checkForUpdates, manualChecks],
  );
  return <UpdatesContext.Provider value={value}>{children}</UpdatesContext.Provider>;
}

export function useUpdates(): UpdatesApi {
  const value = useContext(UpdatesContext);
  if (!value) throw new Error("useUpdates needs an UpdatesProvider");
  return value;
}
