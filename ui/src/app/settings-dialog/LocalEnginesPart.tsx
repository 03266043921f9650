// Under "Sur cet ordinateur": whether the engines and a model of each kind
// are there, and if not what is missing and how to get it.
import { useEffect, useState } from "react";
import { errorText, getLocalEnginesState } from "../../lib/bridge";

export const LOCAL_READY = "Moteurs et modèles prêts : ils démarrent au lancement d'une traduction.";

export function LocalEnginesPart() {
  const [missing, setMissing] = useState<string | null | undefined>(undefined);

  useEffect(() => {
    let live = true;
    getLocalEnginesState().then(
      (state) => live && setMissing(state.missing),
      (e: unknown) => live && setMissing(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  if (missing === undefined) return null;
  return (
    <p
      className={missing === null ? "settings-test-ok" : "settings-refusal"}
      role="status"
      data-local-engines={missing === null ? "ready" : "missing"}
    >
      {missing ?? LOCAL_READY}
    </p>
  );
}
