// Enablement rules and texts of the settings dialog, kept pure for tests.

import type { CleanupOutputResult } from "../../lib/bridge";

export function canSaveKey(
  settingsReady: boolean,
  saving: boolean,
  entry: string,
  storedKey: string,
): boolean {
  const typed = entry.trim();
  return settingsReady && !saving && typed !== "" && typed !== storedKey.trim();
}

export function canDeleteKey(
  settingsReady: boolean,
  deleting: boolean,
  storedKey: string,
): boolean {
  return settingsReady && !deleting && storedKey !== "";
}

export function cleanupMessage(r: CleanupOutputResult): string {
  const freed = (r.bytes_freed / 1048576).toFixed(1);
  return `Nettoyage terminé: ${r.deleted_files} fichier(s), ${r.deleted_dirs} dossier(s), ${freed} Mo libérés`;
}

// Keys of the service begin with this; the field's placeholder shows it.
export const KEY_PREFIX_HINT = "sk-...";
