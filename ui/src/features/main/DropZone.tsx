import { Upload } from "lucide-react";

export interface DropZoneProps {
  isDragActive: boolean;
  onSelect: () => void;
}

export function DropZone({ isDragActive, onSelect }: DropZoneProps) {
  return (
    <button
      type="button"
      className={`drop-zone${isDragActive ? " drop-zone--active" : ""}`}
      aria-label="Sélectionner une vidéo à traduire"
      onClick={onSelect}
    >
      <span className="drop-zone__tile" aria-hidden="true">
        <Upload size={32} />
      </span>
      <span className="drop-zone__title">Sélectionnez une vidéo à traduire</span>
      <span className="drop-zone__formats">MP4, MOV, MKV, AVI - Max 2 Go</span>
      <span className="btn-primary drop-zone__cta">Choisir un fichier</span>
      <span className="drop-zone__hint">Glissez-déposez une vidéo ou cliquez pour parcourir.</span>
    </button>
  );
}
