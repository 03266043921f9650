// What the model lists say about sizes, speeds and times, in French units
// (powers of ten, decimal comma).
import type { LocalModel } from "../../lib/bridge";

const decimal = (value: number, digits: number) =>
  value.toLocaleString("fr-FR", { minimumFractionDigits: digits, maximumFractionDigits: digits });

export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${decimal(bytes / 1e9, 1)} Go`;
  return `${Math.max(1, Math.round(bytes / 1e6))} Mo`;
}

export function speedText(bytesPerSecond: number): string {
  return `${decimal(bytesPerSecond / 1e6, 1)} Mo/s`;
}

export function timeLeftText(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const min = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h} h ${String(min).padStart(2, "0")} min`;
  if (min > 0) return `${min} min ${String(s).padStart(2, "0")} s`;
  return `${s} s`;
}

// The size and the memory a model needs, on one line.
export function footprintText(model: LocalModel): string {
  const size = sizeText(model.size);
  return model.memoryMb === null ? size : `${size} · mémoire ≈ ${sizeText(model.memoryMb * 1e6)}`;
}

export function stateText(model: LocalModel): string {
  switch (model.state) {
    case "installed":
      return model.inUse ? "En service" : "Installé";
    case "partial":
      return `Interrompu à ${sizeText(model.partialBytes)} sur ${sizeText(model.size)}`;
    case "downloading":
      return "Téléchargement en cours";
    case "missing":
      return "Fichier introuvable";
    default:
      return "Non téléchargé";
  }
}
