// The reading rules a cue is checked against while its French is corrected,
// and the layout the core gives a corrected text (the same cleaning and line
// filling), so that the marks speak of the cue as it will be written.
// Pure: no bridge, no React.

export const MAX_LINE_CHARS = 38;
export const MAX_LINES = 2;
export const MAX_CHARS_PER_SECOND = 20;
export const MIN_SECONDS = 5 / 6;

// Characters that draw nothing: zero-width spaces and joiners, direction
// marks and embeddings, the soft hyphen, the word joiner, the byte order mark.
const INVISIBLE = /[\u200B-\u200F\u00AD\u202A-\u202E\u2060\uFEFF]/gu;
// Control characters other than tab, line feed and carriage return, which
// separate words.
// eslint-disable-next-line no-control-regex -- control characters are what this matches
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]/gu;
// The other control characters are gone by the time this applies.
const WHITE_SPACE = /[\t\n\r \u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]+/gu;

// Characters as the core counts them: code points.
export function charCount(text: string): number {
  return Array.from(text).length;
}

export function cleanCueText(text: string): string {
  return text.replace(INVISIBLE, "").replace(CONTROL, "").replace(WHITE_SPACE, " ").trim();
}

// Lines filled word by word up to the limit; a longer word sits alone.
export function fillLines(cleaned: string): string[] {
  const lines: string[] = [];
  let line = "";
  for (const word of cleaned.split(" ").filter((w) => w !== "")) {
    if (line !== "" && charCount(line) + 1 + charCount(word) > MAX_LINE_CHARS) {
      lines.push(line);
      line = word;
    } else {
      line = line === "" ? word : `${line} ${word}`;
    }
  }
  if (line !== "" || lines.length === 0) lines.push(line);
  return lines;
}

// The lines a cue will show: as they stand when its text is untouched, else
// the text cleaned and filled again as the core does.
export function cueLines(text: string, edited: boolean): string[] {
  return edited ? fillLines(cleanCueText(text)) : text.split("\n");
}

export type MarkKind = "speed" | "line" | "lines" | "brief";

export interface CueMark {
  kind: MarkKind;
  reason: string;
}

export interface CheckedCue {
  start: number;
  end: number;
  text: string;
  // Whether the text differs from what the files hold.
  edited: boolean;
}

const decimal = (value: number): string => value.toFixed(1).replace(".", ",");

export function cueMarks(cue: CheckedCue): CueMark[] {
  const lines = cueLines(cue.text, cue.edited);
  // The line feed between two lines counts as a character, as the core counts.
  const chars = charCount(lines.join("\n"));
  const seconds = cue.end - cue.start;
  // A text beyond two lines becomes that many cues over the same time.
  const pieces = Math.ceil(lines.length / MAX_LINES);
  const marks: CueMark[] = [];

  if (chars > 0 && seconds > 0 && chars / seconds > MAX_CHARS_PER_SECOND) {
    marks.push({
      kind: "speed",
      reason: `${decimal(chars / seconds)} caractères par seconde (${MAX_CHARS_PER_SECOND} au plus)`,
    });
  }
  for (const [i, line] of lines.entries()) {
    const n = charCount(line);
    if (n > MAX_LINE_CHARS) {
      marks.push({
        kind: "line",
        reason: `Ligne ${i + 1} : ${n} caractères (${MAX_LINE_CHARS} au plus)`,
      });
    }
  }
  if (pieces > 1) {
    marks.push({
      kind: "lines",
      reason: `${lines.length} lignes (${MAX_LINES} au plus) : il sera coupé en ${pieces} sous-titres`,
    });
  }
  // Split, the pieces share the time: on average each gets this much, so at
  // least one gets no more.
  const shown = Math.max(0, seconds) / pieces;
  if (shown < MIN_SECONDS) {
    marks.push({
      kind: "brief",
      reason:
        pieces > 1
          ? `Moins de 5/6 s à l'écran par sous-titre une fois coupé (${decimal(shown)} s)`
          : `Moins de 5/6 s à l'écran (${decimal(shown)} s)`,
    });
  }
  return marks;
}

// "HH:MM:SS,mmm", cut to the millisecond as the subtitle files write it.
export function cueTime(seconds: number): string {
  const t = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const pad = (n: number, width: number) => String(Math.trunc(n)).padStart(width, "0");
  return `${pad(t / 3600, 2)}:${pad((t % 3600) / 60, 2)}:${pad(t % 60, 2)},${pad((t - Math.trunc(t)) * 1000, 3)}`;
}

// For the search: case and accents do not count ("eleve" finds "Élève").
export function searchKey(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLocaleLowerCase("fr");
}
