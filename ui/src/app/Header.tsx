// The bar above the main screen: the wordmark, the theme button and the
// settings button (amber while the service needs a key and none is stored).
import { Moon, Settings, Sun } from "lucide-react";
import { useSettings } from "../features/settings/settings";
import { Wordmark } from "./Wordmark";

export function Header({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { theme, toggleTheme, apiKey, keyRequired } = useSettings();
  const keyMissing = apiKey === "" && keyRequired;
  const dark = theme === "dark";
  return (
    <header className="app-header">
      <Wordmark />
      <div className="header-actions">
        <button
          type="button"
          className="icon-button header-button"
          aria-label={dark ? "Passer en mode clair" : "Passer en mode sombre"}
          title={dark ? "Passer en mode clair" : "Passer en mode sombre"}
          onClick={toggleTheme}
        >
          {dark ? <Sun aria-hidden="true" /> : <Moon aria-hidden="true" />}
        </button>
        <button
          type="button"
          className={`icon-button header-button settings-button ${keyMissing ? "settings-button-warning" : ""}`}
          aria-label="Paramètres"
          title="Paramètres"
          onClick={onOpenSettings}
        >
          <Settings aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
