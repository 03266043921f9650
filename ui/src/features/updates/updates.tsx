// Self-update: a check 2000 ms after the shell starts, and on request from the
// settings dialog. One check at a time: a check asked for while another is
// under way (its question open, its download running) joins it and asks
// nothing new.
//
//   <UpdatesProvider runInProgress={() => boolean}>  // optional: is a video run going on?
//   useUpdates(): {
//     checkForUpdates(manual: boolean): Promise<void>; // never rejects; ends after any question and download
//   }
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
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
}

// What the native side answers when this build has no update address.
export const UPDATES_NOT_CONFIGURED =
  "Les mises à jour ne sont pas configurées dans cette version.";
// What it answers when the package manager owns the installation.
export const UPDATES_BY_PACKAGE_MANAGER =
  "Installée par le gestionnaire de paquets : mettez-la à jour avec lui.";
const QUIET_WHEN_AUTOMATIC = new Set([UPDATES_NOT_CONFIGURED, UPDATES_BY_PACKAGE_MANAGER]);

export const UPDATE_QUESTION = "Voulez-vous télécharger et installer la mise à jour maintenant ?";
// Added to the question while a video is being translated: the restart that
// follows the installation ends that run.
export const UPDATE_CANCELS_RUN =
  "La traduction en cours sera annulée : l'application redémarre une fois la mise à jour installée.";

const UpdatesContext = createContext<UpdatesApi | null>(null);

export interface UpdatesProviderProps {
  children: ReactNode;
  runInProgress?: () => boolean;
}

export function UpdatesProvider({ children, runInProgress }: UpdatesProviderProps) {
  const { showToast } = useToast();
  const { askConfirmation } = useConfirm();
  const inFlight = useRef<Promise<void> | null>(null);
  const isRunning = useRef(runInProgress);
  useEffect(() => {
    isRunning.current = runInProgress;
  }, [runInProgress]);

  const runCheck = useCallback(
    async (manual: boolean) => {
      try {
        logger.info("Vérification des mises à jour...");
        const update = await bridge.checkUpdate();
        logger.debug("Résultat:", update);
        if (!update || !update.available) {
          if (manual) showToast("Vous avez déjà la dernière version", "success");
          return;
        }
        const duringRun = isRunning.current?.() ?? false;
        const accepted = await askConfirmation({
          title: `Nouvelle version ${update.version} disponible`,
          message: duringRun ? `${UPDATE_QUESTION} ${UPDATE_CANCELS_RUN}` : UPDATE_QUESTION,
          confirmLabel: "Mettre à jour",
        });
        if (!accepted) return;
        showToast("Téléchargement de la mise à jour...", "success");
        await bridge.downloadAndInstallUpdate(update);
        // The run's own files go with it before the program starts again.
        if (isRunning.current?.()) await bridge.cancelProcessing();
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
      }
    },
    [askConfirmation, showToast],
  );

  const checkForUpdates = useCallback(
    async (manual: boolean) => {
      if (!inFlight.current) {
        inFlight.current = runCheck(manual).finally(() => {
          inFlight.current = null;
        });
      }
      await inFlight.current;
    },
    [runCheck],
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

  const value = useMemo(() => ({ checkForUpdates }), [checkForUpdates]);
  return <UpdatesContext.Provider value={value}>{children}</UpdatesContext.Provider>;
}

export function useUpdates(): UpdatesApi {
  const value = useContext(UpdatesContext);
  if (!value) throw new Error("useUpdates needs an UpdatesProvider");
  return value;
}
