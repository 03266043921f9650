import { Trash } from "lucide-react";
import { useCallback } from "react";
import { logger } from "../../lib/logger";
import { useConfirm } from "../../components/confirm";
import { useToast } from "../../components/toast";
import { useFfmpeg } from "../../features/ffmpeg/ffmpeg";

export const UNINSTALL_QUESTION = {
  title: "Désinstaller FFmpeg ?",
  message: "Cette action supprimera l’installation locale de FFmpeg gérée par l’application.",
  confirmLabel: "Désinstaller",
  variant: "danger",
} as const;
export const UNINSTALLED = "FFmpeg désinstallé";
export const UNINSTALL_FAILED = "Echec";

export function FfmpegRow() {
  const { ffmpegSource, canUninstallFFmpeg, uninstallFFmpeg } = useFfmpeg();
  const { askConfirmation } = useConfirm();
  const { showToast } = useToast();

  const uninstall = useCallback(async () => {
    const confirmed = await askConfirmation(UNINSTALL_QUESTION);
    if (!confirmed) return;
    try {
      await uninstallFFmpeg();
      showToast(UNINSTALLED, "success");
    } catch (e) {
      logger.error("Erreur lors de la désinstallation de FFmpeg:", e);
      showToast(UNINSTALL_FAILED, "error");
    }
  }, [askConfirmation, showToast, uninstallFFmpeg]);

  return (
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
  );
}
