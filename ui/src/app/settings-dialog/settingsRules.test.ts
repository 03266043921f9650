import { describe, expect, it } from "vitest";
import { canDeleteKey, canSaveKey, cleanupMessage } from "./settingsRules";

describe("can save", () => {
  it.each<[string, boolean, boolean, string, string, boolean]>([
    ["a new key", true, false, "sk-new", "sk-old", true],
    ["a first key", true, false, "sk-new", "", true],
    ["the stored key with spaces around it", true, false, "  sk-old  ", "sk-old", false],
    ["the stored key", true, false, "sk-old", "sk-old", false],
    ["only spaces", true, false, "   ", "", false],
    ["settings not ready", false, false, "sk-new", "", false],
    ["a save under way", true, true, "sk-new", "", false],
  ])("%s", (_name, ready, saving, entry, stored, want) => {
    expect(canSaveKey(ready, saving, entry, stored)).toBe(want);
  });
});

describe("can delete", () => {
  it.each<[string, boolean, boolean, string, boolean]>([
    ["a stored key", true, false, "sk-old", true],
    ["no stored key", true, false, "", false],
    ["settings not ready", false, false, "sk-old", false],
    ["a deletion under way", true, true, "sk-old", false],
  ])("%s", (_name, ready, deleting, stored, want) => {
    expect(canDeleteKey(ready, deleting, stored)).toBe(want);
  });
});

describe("clean-up message", () => {
  it.each([
    [
      { deleted_files: 3, deleted_dirs: 1, bytes_freed: 1572864 },
      "Nettoyage terminé: 3 fichier(s), 1 dossier(s), 1.5 Mo libérés",
    ],
    [
      { deleted_files: 0, deleted_dirs: 0, bytes_freed: 0 },
      "Nettoyage terminé: 0 fichier(s), 0 dossier(s), 0.0 Mo libérés",
    ],
    [
      { deleted_files: 12, deleted_dirs: 2, bytes_freed: 10 * 1048576 },
      "Nettoyage terminé: 12 fichier(s), 2 dossier(s), 10.0 Mo libérés",
    ],
  ])("%o", (result, text) => {
    expect(cleanupMessage(result)).toBe(text);
  });
});
