// Small stand-ins for the main screen and the settings dialog, for tests of
// the frame around them:
//   vi.mock("../features/main/MainScreen", () => import("../testing/stubScreens"));
//   vi.mock("./settings-dialog/SettingsDialog", () => import("../testing/stubScreens"));
import { useRef, useState } from "react";
import { useConfirm } from "../components/confirm";
import { useToast } from "../components/toast";
import { useFfmpeg } from "../features/ffmpeg/ffmpeg";
import { useUpdates } from "../features/updates/updates";
import { useModalFocus } from "../components/modalFocus";
import type { MainScreenProps } from "../features/main/MainScreen";
import type { SettingsDialogProps } from "../app/settings-dialog/SettingsDialog";

export function MainScreen(props: MainScreenProps) {
  return (
    <div data-testid="main-screen">
      {props.generateSrt ? "srt " : ""}
      {props.generateVtt ? "vtt " : ""}
      {props.generateBurned ? "burn " : ""}
      {props.generateTrack ? "track" : ""}
    </div>
  );
}

export function SettingsDialog({ isOpen, onClose }: SettingsDialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const { askConfirmation } = useConfirm();
  const { showToast } = useToast();
  const { uninstallFFmpeg } = useFfmpeg();
  const { checkForUpdates } = useUpdates();
  // Busy while the check's promise runs, as the real dialog's button is.
  const [checking, setChecking] = useState(false);
  useModalFocus(panel, isOpen, onClose);
  if (!isOpen) return null;
  return (
    <div ref={panel} role="dialog" aria-modal="true" aria-label="Paramètres (test)">
      <button type="button" onClick={onClose}>
        Fermer
      </button>
      <button
        type="button"
        onClick={() => void askConfirmation({ title: "Question ?", message: "Vraiment ?" })}
      >
        Demander
      </button>
      <button
        type="button"
        onClick={() =>
          void uninstallFFmpeg().then(
            () => showToast("FFmpeg désinstallé", "success"),
            () => showToast("Echec", "error"),
          )
        }
      >
        Désinstaller
      </button>
      <button
        type="button"
        disabled={checking}
        onClick={() => {
          setChecking(true);
          void checkForUpdates(true).finally(() => setChecking(false));
        }}
      >
        {checking ? "Vérification..." : "Vérifier"}
      </button>
    </div>
  );
}
