// The models "Sur cet ordinateur" runs, for the settings dialog's panel.
//
//   useLocalModels(): {
//     list: ModelList | null;               // null until the first answer
//     progress: Record<id, ModelDownloadProgress>;  // downloads under way
//     failures: Record<id | kind, string>;  // the core's French refusals
//     download(id), cancel(id), remove(id), addFile(kind, path), choose(kind, id)
//   }
//
// A download outlives the panel: it goes on in the core while the dialog is
// closed, and the list a later opening draws shows it under way.
import { useCallback, useEffect, useRef, useState } from "react";
import * as bridge from "../../lib/bridge";
import {
  MODEL_DOWNLOAD_CANCELLED,
  errorText,
  type ModelDownloadProgress,
  type ModelKind,
  type ModelList,
} from "../../lib/bridge";
import { logger } from "../../lib/logger";

export interface LocalModelsApi {
  list: ModelList | null;
  progress: Record<string, ModelDownloadProgress>;
  failures: Record<string, string>;
  download: (id: string) => Promise<void>;
  cancel: (id: string) => Promise<void>;
  remove: (id: string) => Promise<void>;
  addFile: (kind: ModelKind, path: string) => Promise<void>;
  choose: (kind: ModelKind, id: string) => Promise<void>;
}

export function useLocalModels(): LocalModelsApi {
  const [list, setList] = useState<ModelList | null>(null);
  const [progress, setProgress] = useState<Record<string, ModelDownloadProgress>>({});
  const [failures, setFailures] = useState<Record<string, string>>({});
  const mounted = useRef(true);

  const fail = useCallback((key: string, text: string | null) => {
    if (!mounted.current) return;
    setFailures((current) => {
      const next = { ...current };
      if (text === null) delete next[key];
      else next[key] = text;
      return next;
    });
  }, []);

  // Two quick choices each reload the list; the core may answer the earlier
  // reload last, so only the answer of the latest one is drawn.
  const lastReload = useRef(0);
  const reload = useCallback(async () => {
    const mine = ++lastReload.current;
    try {
      const answer = await bridge.listModels();
      if (mine !== lastReload.current) return;
      if (mounted.current) setList(answer);
      fail("list", null);
    } catch (e) {
      logger.error("Liste des modèles:", e);
      fail("list", errorText(e));
    }
  }, [fail]);

  useEffect(() => {
    mounted.current = true;
    let stop: (() => void) | null = null;
    let gone = false;
    bridge
      .listModels()
      .then((answer) => {
        if (!gone) setList(answer);
      })
      .catch((e: unknown) => {
        logger.error("Liste des modèles:", e);
        if (!gone) setFailures((current) => ({ ...current, list: errorText(e) }));
      });
    bridge
      .onModelDownloadProgress((p) => {
        setProgress((current) => ({ ...current, [p.id]: p }));
        // A download started by an earlier opening ends without a caller here.
        if (p.received >= p.total) void reload();
      })
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch((e: unknown) => logger.error("Progression des téléchargements:", e));
    return () => {
      gone = true;
      mounted.current = false;
      stop?.();
    };
  }, [reload]);

  const forget = useCallback((id: string) => {
    if (!mounted.current) return;
    setProgress((current) => {
      const next = { ...current };
      delete next[id];
      return next;
    });
  }, []);

  const download = useCallback(
    async (id: string) => {
      fail(id, null);
      setList(
        (current) =>
          current && {
            ...current,
            models: current.models.map((m) => (m.id === id ? { ...m, state: "downloading" } : m)),
          },
      );
      try {
        await bridge.downloadModel(id);
      } catch (e) {
        if (e !== MODEL_DOWNLOAD_CANCELLED) {
          logger.error("Téléchargement du modèle:", e);
          fail(id, errorText(e));
        }
      } finally {
        forget(id);
        await reload();
      }
    },
    [fail, forget, reload],
  );

  const act = useCallback(
    async (key: string, step: () => Promise<unknown>) => {
      fail(key, null);
      try {
        await step();
      } catch (e) {
        logger.error("Modèles:", e);
        fail(key, errorText(e));
      }
      await reload();
    },
    [fail, reload],
  );

  const cancel = useCallback((id: string) => act(id, () => bridge.cancelModelDownload(id)), [act]);
  const remove = useCallback((id: string) => act(id, () => bridge.removeModel(id)), [act]);
  const addFile = useCallback(
    (kind: ModelKind, path: string) => act(kind, () => bridge.addModelFile(path, kind)),
    [act],
  );
  const choose = useCallback(
    (kind: ModelKind, id: string) => act(kind, () => bridge.chooseModels({ [kind]: id })),
    [act],
  );

  return { list, progress, failures, download, cancel, remove, addFile, choose };
}
