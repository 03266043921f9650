import { Settings, X } from "lucide-react";

export const DIALOG_TITLE = "Paramètres";

export function DialogTitleRow({ onClose }: { onClose: () => void }) {
  return (
    <div className="settings-section settings-title-row">
      <Settings className="settings-title-icon" aria-hidden="true" />
      <h2 id="settings-title" className="settings-title">
        {DIALOG_TITLE}
      </h2>
      <button type="button" className="icon-button" aria-label="Fermer" onClick={onClose}>
        <X aria-hidden="true" />
      </button>
    </div>
  );
}
