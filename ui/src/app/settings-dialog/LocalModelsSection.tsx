// The models of "Sur cet ordinateur", drawn on demand: the panel and its
// code load the first time the section shows.
import { Suspense, lazy } from "react";

const LocalModelsPanel = lazy(() => import("../../features/models/LocalModelsPanel"));

export function LocalModelsSection({ onListChange }: { onListChange?: () => void }) {
  return (
    <section className="settings-section" aria-labelledby="local-models-title">
      <h3 id="local-models-title" className="settings-row-title">
        Modèles sur cet ordinateur
      </h3>
      <Suspense fallback={<p className="settings-note">Chargement…</p>}>
        <LocalModelsPanel onListChange={onListChange} />
      </Suspense>
    </section>
  );
}
