import { Check } from "lucide-react";
import { servicesSentence, type ServiceHosts } from "./serviceHost";

export interface InfoColumnProps {
  hasApiKey: boolean;
  // A server that needs no key: without one, no pill asks for it.
  keyRequired?: boolean;
  // null while the core has not said which service it calls.
  service: ServiceHosts | null;
}

export function InfoColumn({ hasApiKey, keyRequired = true, service }: InfoColumnProps) {
  const cards = [
    {
      title: "Sorties professionnelles",
      text: "Sous-titres SRT, VTT et vidéo incrustée, prêts à diffuser.",
    },
    { title: "Contrôle total", text: "Choisissez vos formats et relancez en un clic." },
    {
      title: "Serveur de modèles actuel",
      text: service ? servicesSentence(service) : "",
    },
  ];
  return (
    <aside className="info-column" aria-label="Informations">
      <div className="ms-pills">
        <span className="ms-pill ms-pill--neutral">Français uniquement</span>
        {hasApiKey ? (
          <span className="ms-pill ms-pill--ok">Clé API configurée</span>
        ) : (
          keyRequired && <span className="ms-pill ms-pill--warn">Clé API requise</span>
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
