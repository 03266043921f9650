import { Moon, Sun } from "lucide-react";
import { useSettings } from "../../features/settings/settings";

export function AppearanceRow() {
  const { theme, toggleTheme } = useSettings();
  const dark = theme === "dark";
  return (
    <div className="settings-section settings-row">
      <div className="settings-row-text">
        <h3 className="settings-row-title">Apparence</h3>
        <p className="settings-row-line">{dark ? "Mode Sombre" : "Mode Clair"}</p>
      </div>
      <button type="button" className="btn-secondary" onClick={toggleTheme}>
        {dark ? <Sun aria-hidden="true" /> : <Moon aria-hidden="true" />}
        {dark ? "Clair" : "Sombre"}
      </button>
    </div>
  );
}
