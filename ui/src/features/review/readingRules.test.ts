import { describe, expect, it } from "vitest";
import {
  cleanCueText,
  cueLines,
  cueMarks,
  cueTime,
  searchKey,
  type MarkKind,
} from "./readingRules";

describe("cueMarks", () => {
  // Each row: a cue, and the marks it must carry (kinds, then their reasons).
  const rows: {
    name: string;
    start: number;
    end: number;
    text: string;
    edited?: boolean;
    kinds: MarkKind[];
    reasons?: string[];
  }[] = [
    { name: "a calm cue", start: 0, end: 2, text: "Bonjour à tous.", kinds: [] },
    {
      name: "exactly 20 characters a second",
      start: 0,
      end: 1,
      text: "12345678901234567890",
      kinds: [],
    },
    {
      name: "too fast to read",
      start: 10,
      end: 11.5,
      text: "Nous parlons de sous-titres\net de traduction.",
      kinds: ["speed"],
      reasons: ["30,0 caractères par seconde (20 au plus)"],
    },
    {
      name: "the line feed counts as a character",
      start: 0,
      end: 1,
      text: "1234567890\n123456789",
      kinds: [],
    },
    {
      name: "a line over the limit as the files hold it",
      start: 0,
      end: 4,
      text: "Une ligne qui dépasse nettement la limite admise",
      kinds: ["line"],
      reasons: ["Ligne 1 : 48 caractères (38 au plus)"],
    },
    {
      name: "once corrected the same text is filled again and fits",
      start: 0,
      end: 4,
      text: "Une ligne qui dépasse nettement la limite admise",
      edited: true,
      kinds: [],
    },
    {
      name: "a word longer than a line stays too long",
      start: 0,
      end: 4,
      text: "Anticonstitutionnellementissimementaire.",
      edited: true,
      kinds: ["line"],
      reasons: ["Ligne 1 : 40 caractères (38 au plus)"],
    },
    {
      name: "on screen under 5/6 s",
      start: 3,
      end: 3.5,
      text: "Oui.",
      kinds: ["brief"],
      reasons: ["Moins de 5/6 s à l'écran (0,5 s)"],
    },
    {
      name: "5/6 s exactly is enough",
      start: 0,
      end: 5 / 6,
      text: "Oui.",
      kinds: [],
    },
    {
      name: "three lines become two cues, each too brief, and too fast",
      start: 0,
      end: 1.5,
      text: "Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris.",
      edited: true,
      kinds: ["speed", "lines", "brief"],
      reasons: [
        "55,3 caractères par seconde (20 au plus)",
        "3 lignes (2 au plus) : il sera coupé en 2 sous-titres",
        "Moins de 5/6 s à l'écran par sous-titre une fois coupé (0,8 s)",
      ],
    },
    {
      name: "an emptied cue is never too fast",
      start: 0,
      end: 1,
      text: "   ",
      edited: true,
      kinds: [],
    },
    {
      name: "accented letters count once",
      start: 0,
      end: 1,
      text: "éééééééééééééééééééé",
      kinds: [],
    },
  ];

  it.each(rows)("$name", ({ start, end, text, edited = false, kinds, reasons }) => {
    const marks = cueMarks({ start, end, text, edited });
    expect(marks.map((m) => m.kind)).toEqual(kinds);
    if (reasons) expect(marks.map((m) => m.reason)).toEqual(reasons);
  });
});

describe("the layout of a corrected text", () => {
  it.each([
    ["runs of white space become one space", "  Bonjour\t\n  à\u00a0tous  ", "Bonjour à tous"],
    ["invisible characters go", "bien\u00adtôt\u200b !", "bientôt !"],
    ["other control characters go without a space", "a\u0007b", "ab"],
  ])("%s", (_name, text, cleaned) => {
    expect(cleanCueText(text)).toBe(cleaned);
  });

  it("fills lines greedily, as the core does", () => {
    expect(
      cueLines(
        "Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris.",
        true,
      ),
    ).toEqual([
      "Le président a rendu hommage aux",
      "victimes de la fusillade de dimanche",
      "soir à Paris.",
    ]);
    expect(cueLines("Le président a rendu\nhommage aux victimes", false)).toEqual([
      "Le président a rendu",
      "hommage aux victimes",
    ]);
    expect(cueLines("", true)).toEqual([""]);
  });
});

describe("cueTime and searchKey", () => {
  it.each([
    [0, "00:00:00,000"],
    [2.3, "00:00:02,299"],
    [3661.5, "01:01:01,500"],
    [360000, "100:00:00,000"],
    [-1, "00:00:00,000"],
  ])("%s s reads %s", (seconds, text) => {
    expect(cueTime(seconds)).toBe(text);
  });

  it("ignores case and accents", () => {
    expect(searchKey("Élève À PARIS")).toBe(searchKey("eleve a paris"));
  });
});
