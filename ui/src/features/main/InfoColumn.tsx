import { Check } from "lucide-react";
import { serviceSentence } from "./serviceHost";

export interface InfoColumnProps {
  hasApiKey: boolean;
  // null while the core has not said which service it calls.
  service: { host: string; operator: string | null } | null;
}

export function InfoColumn({ hasApiKey, service }: InfoColumnProps) {
  const cards = [
    {
      title: "Sorties professionnelles",
      text: "Sous-titres SRT, VTT et vidéo incrustée, prêts à diffuser.",
    },
    { title: "Contrôle total", text: "Choisissez vos formats et relancez en un clic." },
    {
      title: "Serveur de modèles actuel",
      text: service ? serviceSentence(service.host, service.operator) : "",
    },
  ];
  return (
    <aside className="info-column" aria-label="Informations">
      <div className="ms-pills">
        <span className="ms-pill ms-pill--neutral">Français uniquement</span>
        {hasApiKey ? (
          <span className="ms-pill ms-pill--ok">Clé API configurée</span>
        ) : (
          <span className="ms-pill ms-pill--warn">Clé API requise</span>
        )}
      </div>
      <div className="feature-cards">
        {cards.map((card) => (
          <div key={card.title} className="glass-panel feature-card">
            <span className="feature-card__check" aria-hidden="true">
              <Check size={16} />
            </span>
            <div>
              <h3 className="feature-card__title">{card.title}</h3>
              <p className="feature-card__text">{card.text}</p>
            </div>
          </div>
        ))}
      </div>
    </aside>
  );
}
