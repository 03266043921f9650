// Placeholder until the settings dialog lands.
export interface SettingsDialogProps {
  isOpen: boolean;
  onClose(): void;
}

export function SettingsDialog({ isOpen }: SettingsDialogProps) {
  return isOpen ? <div role="dialog" /> : null;
}
