// The settings dialog: the service, the API key, the theme, FFmpeg copy, old files, the log,
// updates and the version. It stays mounted with the main screen, so what it holds (the
// shown/masked choice, the version, a check or clean-up in progress) outlives
// a close; each row is drawn only while it is open.
import { useCallback, useRef, useState } from "react";
import { ModalLayer } from "../../components/ModalLayer";
import { useModalFocus } from "../../components/modalFocus";
import { useSettings } from "../../features/settings/settings";
import { ApiKeyForm } from "./ApiKeyForm";
import { AppearanceRow } from "./AppearanceRow";
import { DialogTitleRow } from "./DialogTitleRow";
import { FfmpegRow } from "./FfmpegRow";
import { LogRow } from "./LogRow";
import { OldFilesRow, useOldFilesCleanup } from "./OldFilesRow";
import { ServiceSection } from "./ServiceSection";
import { UpdatesRow, useUpdatesCheck } from "./UpdatesRow";
import { VersionLine, useAppVersion } from "./VersionLine";
import "./settingsDialog.css";

export interface SettingsDialogProps {
  isOpen: boolean;
  onClose: () => void;
}

export function SettingsDialog({ isOpen, onClose }: SettingsDialogProps) {
  const version = useAppVersion();
  const cleanup = useOldFilesCleanup();
  const updates = useUpdatesCheck();
  const { apiKey } = useSettings();
  const [keyShown, setKeyShown] = useState(false);
  const [keyEntry, setKeyEntry] = useState(apiKey);

  // The key field shows the stored key on every opening and follows it while open.
  const [keySource, setKeySource] = useState({ isOpen, apiKey });
  // The fields above name another chat server than the saved one.
  const [chatServerPending, setChatServerPending] = useState(false);
  if (keySource.isOpen !== isOpen || keySource.apiKey !== apiKey) {
    if (keySource.isOpen !== isOpen) setChatServerPending(false);
    setKeySource({ isOpen, apiKey });
    if (isOpen) setKeyEntry(apiKey);
  }
  const toggleKeyShown = useCallback(() => setKeyShown((shown) => !shown), []);

  const panelRef = useRef<HTMLDivElement>(null);
  useModalFocus(panelRef, isOpen, onClose);

  if (!isOpen) return null;
  return (
    <ModalLayer
      name="settings"
      backdropLabel="Fermer les paramètres"
      onBackdrop={onClose}
      panelRef={panelRef}
      labelledBy="settings-title"
    >
      <DialogTitleRow onClose={onClose} />
      <ServiceSection
        keyEntry={keyEntry}
        keyShown={keyShown}
        onToggleShown={toggleKeyShown}
        onChatServerPending={setChatServerPending}
      />
      <ApiKeyForm
        chatServerPending={chatServerPending}
        onClose={onClose}
        keyEntry={keyEntry}
        onKeyEntry={setKeyEntry}
        keyShown={keyShown}
        onToggleShown={toggleKeyShown}
      />
      <AppearanceRow />
      <FfmpegRow />
      <OldFilesRow {...cleanup} />
      <LogRow />
      <UpdatesRow {...updates} />
      <VersionLine version={version} />
    </ModalLayer>
  );
}
