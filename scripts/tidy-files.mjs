// Runs clang-tidy over every source file of src/ listed in the build's
// compile_commands.json, JOBS at a time, and prints the findings once each.
// A file that passed is remembered under BUILD/tidy-cache by the digest of
// .clang-tidy, its compile command and every file its object depends on
// (the compiler's .d file), so an unchanged file is not analysed again.
// Usage: node tidy-files.mjs CLANG_TIDY ROOT BUILD JOBS [FILE...]
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

const [clangTidy, root, build, jobsText, ...only] = process.argv.slice(2);
const jobs = Math.max(1, Number(jobsText) || 1);
const srcDir = path.join(root, "src") + path.sep;
const tidyDir = process.env.VOXADEO_TIDY_DIR ?? path.join(build, "tidy");
const cacheDir = path.join(build, "tidy-cache");
mkdirSync(tidyDir, { recursive: true });
mkdirSync(cacheDir, { recursive: true });

// g++ 12 knows -std=c++23, clang 16 only -std=c++2b; and clang 16 leaves
// g++'s <expected> out unless it is told its concepts are C++20's.
function forClang(command) {
  return command
    .replace(/-std=c\+\+23\b/, "-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined")
    .replace(/-std=gnu\+\+23\b/, "-std=gnu++2b -D__cpp_concepts=202002L -Wno-macro-redefined");
}

const all = JSON.parse(readFileSync(path.join(build, "compile_commands.json"), "utf8"));
const wanted = only.map((f) => path.resolve(f));
const entries = all
  .filter((e) => path.resolve(e.directory, e.file).startsWith(srcDir))
  .filter((e) => wanted.length === 0 || wanted.includes(path.resolve(e.directory, e.file)))
  .map((e) => ({ ...e, command: forClang(e.command) }));
writeFileSync(path.join(tidyDir, "compile_commands.json"), JSON.stringify(entries, null, 1));

const version = execFileSync(clangTidy, ["--version"], { encoding: "utf8" });
const config = readFileSync(path.join(root, ".clang-tidy"), "utf8");

// null when the object's dependencies are unknown (never built): always checked
function digest(entry) {
  const output = entry.output ?? entry.command.match(/\s-o\s+(\S+)/)?.[1];
  if (!output) return null;
  const depFile = path.resolve(entry.directory, output) + ".d";
  if (!existsSync(depFile)) return null;
  const deps = readFileSync(depFile, "utf8")
    .replace(/\\\n/g, " ")
    .split(/(?<!\\)\s+/)
    .filter((d) => d && !d.endsWith(":"))
    .map((d) => path.resolve(entry.directory, d.replace(/\\ /g, " ")));
  const hash = createHash("sha256").update(version).update(config).update(entry.command);
  for (const dep of [...new Set(deps)].sort()) {
    if (!existsSync(dep)) return null;
    hash.update(dep).update(readFileSync(dep));
  }
  return hash.digest("hex");
}

const findings = new Set();
let failed = 0;
let skipped = 0;
function runOne(entry) {
  const file = path.resolve(entry.directory, entry.file);
  const key = digest(entry);
  if (key && existsSync(path.join(cacheDir, key))) {
    skipped++;
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const child = spawn(clangTidy, ["--quiet", "-p", tidyDir, file], { cwd: root });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    child.on("close", (code) => {
      // One finding is its "file:line:col: warning|error:" line and the
      // lines after it, up to the next such line.
      let current = null;
      let found = false;
      for (const line of out.split("\n")) {
        if (/^\S.*:\d+:\d+: (warning|error): /.test(line)) {
          if (current) findings.add(current);
          current = line;
          found = true;
        } else if (current && !/^\d+ (warnings?|errors?) (generated|treated)/.test(line) && line !== "") {
          if (!/^Suppressed \d+ warnings/.test(line) && !/^Use -header-filter/.test(line)) current += "\n" + line;
        }
      }
      if (current) findings.add(current);
      if (process.env.VOXADEO_TIDY_PROGRESS) console.error(`tidy: ${path.relative(root, file)} ${found ? "has findings" : code ? "failed" : "passed"}`);
      if (code !== 0 || found) {
        failed++;
        if (!found) findings.add(`${file}: clang-tidy exited with ${code}\n${out.trim()}`);
      } else if (key) {
        writeFileSync(path.join(cacheDir, key), "");
      }
      resolve();
    });
  });
}

const queue = [...entries];
await Promise.all(
  Array.from({ length: jobs }, async () => {
    while (queue.length) await runOne(queue.shift());
  }),
);
for (const f of findings) console.log(f);
const checked = entries.length - skipped;
console.log(
  `tidy: ${entries.length} files, ${checked} analysed, ${skipped} unchanged since they passed; ` +
    `${findings.size} findings in ${failed} files`,
);
process.exit(failed ? 1 : 0);
