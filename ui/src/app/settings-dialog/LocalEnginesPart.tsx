// Under "Sur cet ordinateur": whether the engines and a model of each kind
// are there, and if not what is missing and how to get it.
import { useCallback, useEffect, useState } from "react";
import { errorText, getLocalEnginesState } from "../../lib/bridge";
import { useSettings } from "../../features/settings/settings";
import { LocalModelsSection } from "./LocalModelsSection";

export const LOCAL_READY =
  "Moteurs et modèles prêts : ils démarrent au lancement d'une traduction.";

export function LocalEnginesPart() {
  const { refreshService } = useSettings();
  const [missing, setMissing] = useState<string | null | undefined>(undefined);
  const [reads, setReads] = useState(0);

  useEffect(() => {
    let live = true;
    getLocalEnginesState().then(
      (state) => live && setMissing(state.missing),
      (e: unknown) => live && setMissing(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [reads]);

  // A model chosen or downloaded changes what is missing, here and on the
  // main screen's start button.
  const modelsChanged = useCallback(() => {
    setReads((n) => n + 1);
    void refreshService().catch(() => {});
  }, [refreshService]);

  return (
    <>
      {missing !== undefined && (
        <p
          className={missing === null ? "settings-test-ok" : "settings-refusal"}
          role="status"
          data-local-engines={missing === null ? "ready" : "missing"}
        >
          {missing ?? LOCAL_READY}
        </p>
      )}
      <LocalModelsSection onListChange={modelsChanged} />
    </>
  );
}
