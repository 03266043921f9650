// Usage: node read_vtt.mjs FILE
// Prints {"errors": [...], "tags": [...], "cues": [{"start", "end", "text"}]}:
// the parser's complaints, the names of the tags it found in cue texts, and
// each cue's text as a viewer reads it (entities decoded, tags dropped).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import webvtt from "webvtt-parser";

const { WebVTTParser } = webvtt;
// The parser's built-in entity table is a small subset that decodes "&lt;"
// as "<;"; the full HTML table is what the WebVTT standard asks for.
const entities = JSON.parse(
  readFileSync(createRequire(import.meta.url).resolve("webvtt-parser/html-entities.json"), "utf8"),
);

function textOf(node) {
  if (node.type === "text") return node.value;
  return (node.children ?? []).map(textOf).join("");
}

const input = readFileSync(process.argv[2], "utf8");
const tree = new WebVTTParser(entities).parse(input);
const tags = [];
const visit = (node) => {
  if (node.type === "object") tags.push(node.name);
  (node.children ?? []).forEach(visit);
};
tree.cues.forEach((cue) => visit(cue.tree));
console.log(
  JSON.stringify({
    errors: tree.errors.map((e) => `${e.line}: ${e.message}`),
    tags,
    cues: tree.cues.map((cue) => ({
      start: cue.startTime,
      end: cue.endTime,
      text: textOf(cue.tree),
    })),
  }),
);
