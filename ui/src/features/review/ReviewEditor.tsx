// The editor of a run waiting before its burn-in: every cue's times, its
// English and its French in a field of its own, marks on the cues that break
// the reading rules, a search in the French, "Continuer" and "Annuler".
// Loaded on demand: most runs never pause.

import { FilePen, Search, TriangleExclamationPoint } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { errorText, getReview, type Review } from "../../lib/bridge";
import { logger } from "../../lib/logger";
import { cueMarks, cueTime, searchKey, type CueMark } from "./readingRules";
import "./reviewEditor.css";

export interface ReviewEditorProps {
  reviewId: string;
  // Other videos of a batch waiting for their own review.
  waitingAfter: number;
  // True once the run has taken the French.
  onContinue: (french: string[]) => Promise<boolean>;
  onCancel: () => void;
}

export const LOAD_FAILED = "Impossible de lire les sous-titres";

type Loaded =
  | { status: "loading" }
  | { status: "failed"; message: string }
  | { status: "ready"; review: Review };

function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1) || path;
}

const plural = (n: number, one: string, many: string) => `${n} ${n >= 2 ? many : one}`;

function sameRow(a: CueRowProps, b: CueRowProps): boolean {
  return (
    a.index === b.index &&
    a.start === b.start &&
    a.end === b.end &&
    a.english === b.english &&
    a.french === b.french &&
    a.onChange === b.onChange &&
    a.onKeyDown === b.onKeyDown &&
    sameMarks(a.marks, b.marks)
  );
}

interface CueRowProps {
  index: number;
  start: number;
  end: number;
  english: string;
  french: string;
  marks: CueMark[];
  onChange: (index: number, text: string) => void;
  onKeyDown: (index: number, e: KeyboardEvent<HTMLTextAreaElement>) => void;
}

const sameMarks = (a: CueMark[], b: CueMark[]) =>
  a.length === b.length && a.every((m, i) => m.reason === b[i].reason);

// Memoised: typing in one field redraws that cue only, not the whole list
// (the marks are worked out afresh for every cue, so they compare by content).
const CueRow = memo(function CueRow(p: CueRowProps) {
  const id = `review-cue-${p.index}`;
  const number = p.index + 1;
  return (
    <li className={`review-cue${p.marks.length > 0 ? " review-cue--marked" : ""}`}>
      <div className="review-cue__meta">
        <span className="review-cue__number">{number}</span>
        <span className="review-cue__times">
          {cueTime(p.start)} → {cueTime(p.end)}
        </span>
      </div>
      <p className="review-cue__english" lang="en">
        {p.english}
      </p>
      <label className="visually-hidden" htmlFor={id}>
        Français du sous-titre {number}
      </label>
      <textarea
        id={id}
        className="review-cue__french"
        lang="fr"
        rows={2}
        spellCheck
        value={p.french}
        data-cue={p.index}
        aria-describedby={p.marks.length > 0 ? `${id}-marks` : undefined}
        onChange={(e) => p.onChange(p.index, e.target.value)}
        onKeyDown={(e) => p.onKeyDown(p.index, e)}
      />
      {p.marks.length > 0 && (
        <ul className="review-cue__marks" id={`${id}-marks`} aria-label="À vérifier">
          {p.marks.map((m) => (
            <li key={m.kind + m.reason} className="review-cue__mark">
              <TriangleExclamationPoint size={14} aria-hidden="true" />
              {m.reason}
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}, sameRow);

export default function ReviewEditor({
  reviewId,
  waitingAfter,
  onContinue,
  onCancel,
}: ReviewEditorProps) {
  const [loaded, setLoaded] = useState<Loaded>({ status: "loading" });
  const [french, setFrench] = useState<string[]>([]);
  const [query, setQuery] = useState("");
  const [markedOnly, setMarkedOnly] = useState(false);
  const [sending, setSending] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const list = useRef<HTMLOListElement>(null);

  useEffect(() => {
    let current = true;
    getReview(reviewId).then(
      (review) => {
        if (!current) return;
        setFrench(review.cues.map((c) => c.french));
        setLoaded({ status: "ready", review });
      },
      (e: unknown) => {
        logger.error("Erreur lors de la lecture des sous-titres:", e);
        if (current) setLoaded({ status: "failed", message: errorText(e) || LOAD_FAILED });
      },
    );
    return () => {
      current = false;
    };
  }, [reviewId]);

  // The editor takes the place of the screen: the reader starts at its top.
  useEffect(() => heading.current?.focus(), [reviewId]);

  const cues = loaded.status === "ready" ? loaded.review.cues : null;
  const marks = useMemo(
    () =>
      cues?.map((cue, i) =>
        cueMarks({
          start: cue.start,
          end: cue.end,
          text: french[i] ?? cue.french,
          edited: (french[i] ?? cue.french) !== cue.french,
        }),
      ) ?? [],
    [cues, french],
  );
  const markedCount = marks.filter((m) => m.length > 0).length;

  const key = searchKey(query.trim());
  const visible = useMemo(() => {
    if (!cues) return [];
    const shown: number[] = [];
    cues.forEach((_, i) => {
      if (markedOnly && marks[i].length === 0) return;
      if (key !== "" && !searchKey(french[i]).includes(key)) return;
      shown.push(i);
    });
    return shown;
  }, [cues, french, marks, markedOnly, key]);

  const onChange = useCallback((index: number, text: string) => {
    setFrench((all) => all.map((t, i) => (i === index ? text : t)));
  }, []);

  // Alt+Down and Alt+Up go from one cue's French to the next one shown.
  const focusCue = (position: number) => {
    const fields = list.current?.querySelectorAll<HTMLTextAreaElement>("textarea[data-cue]");
    fields?.[position]?.focus();
  };
  const visibleRef = useRef(visible);
  useEffect(() => {
    visibleRef.current = visible;
  });
  const onKeyDown = useCallback((index: number, e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!e.altKey || (e.key !== "ArrowDown" && e.key !== "ArrowUp")) return;
    e.preventDefault();
    const position = visibleRef.current.indexOf(index) + (e.key === "ArrowDown" ? 1 : -1);
    focusCue(position);
  }, []);

  const goOn = async () => {
    if (sending) return;
    setSending(true);
    const taken = await onContinue(french);
    // Taken, the editor goes away with its review.
    if (!taken) setSending(false);
  };

  return (
    <section className="review-screen" aria-labelledby="review-title">
      <div className="glass-panel review-panel">
        <header className="review-panel__header">
          <span className="icon-tile icon-tile-accent review-panel__icon" aria-hidden="true">
            <FilePen />
          </span>
          <div className="review-panel__titles">
            <h2 id="review-title" className="review-panel__title" ref={heading} tabIndex={-1}>
              Relire les sous-titres
            </h2>
            {loaded.status === "ready" && (
              <p className="review-panel__video" title={loaded.review.videoPath}>
                {baseName(loaded.review.videoPath)}
              </p>
            )}
            {waitingAfter > 0 && (
              <p className="review-panel__queue">
                {waitingAfter >= 2
                  ? `${waitingAfter} autres vidéos attendent leur relecture`
                  : "1 autre vidéo attend sa relecture"}
              </p>
            )}
          </div>
        </header>

        <p className="review-panel__help">
          Corrigez le français, puis choisissez « Continuer » : les fichiers de sous-titres sont
          réécrits et la vidéo est créée avec votre texte. Tab ou Alt+↓ et Alt+↑ passent d&apos;un
          sous-titre à l&apos;autre.
        </p>

        {loaded.status === "loading" && (
          <p className="review-panel__status" role="status">
            Chargement des sous-titres...
          </p>
        )}
        {loaded.status === "failed" && (
          <p className="review-panel__error" role="alert">
            {loaded.message}
          </p>
        )}

        {cues && (
          <>
            <div className="review-tools">
              <div className="review-search">
                <Search size={16} aria-hidden="true" />
                <label className="visually-hidden" htmlFor="review-search">
                  Rechercher dans le français
                </label>
                <input
                  id="review-search"
                  type="search"
                  placeholder="Rechercher dans le français"
                  value={query}
                  onChange={(e) => setQuery(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key !== "Enter") return;
                    e.preventDefault();
                    focusCue(0);
                  }}
                />
              </div>
              <label className="review-filter" htmlFor="review-marked-only">
                <input
                  id="review-marked-only"
                  type="checkbox"
                  checked={markedOnly}
                  onChange={(e) => setMarkedOnly(e.target.checked)}
                />
                Seulement les sous-titres à vérifier
              </label>
            </div>
            <p className="review-panel__summary" role="status">
              {plural(cues.length, "sous-titre", "sous-titres")} ·{" "}
              {plural(markedCount, "à vérifier", "à vérifier")}
              {visible.length !== cues.length && ` · ${visible.length} affichés`}
            </p>
            <ol className="review-list" ref={list} aria-label="Sous-titres">
              {visible.map((i) => (
                <CueRow
                  key={i}
                  index={i}
                  start={cues[i].start}
                  end={cues[i].end}
                  english={cues[i].english}
                  french={french[i]}
                  marks={marks[i]}
                  onChange={onChange}
                  onKeyDown={onKeyDown}
                />
              ))}
            </ol>
            {visible.length === 0 && (
              <p className="review-panel__status">Aucun sous-titre ne correspond.</p>
            )}
          </>
        )}

        <div className="review-actions">
          <button type="button" className="btn-secondary" onClick={onCancel} disabled={sending}>
            Annuler
          </button>
          <button
            type="button"
            className="btn-primary"
            onClick={() => void goOn()}
            disabled={!cues || sending}
          >
            Continuer
          </button>
        </div>
      </div>
    </section>
  );
}
