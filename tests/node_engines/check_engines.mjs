// Fails when an installed npm package declares an `engines.node` range that
// leaves out the oldest Node.js we build with: Debian 12's own nodejs, which
// is what a fresh Debian 12 gets from `apt-get install nodejs npm`.
//
//   node check_engines.mjs DIR...   each DIR holds a node_modules folder
//
// semver is read from the front end's packages (ui/node_modules), where the
// lock pins it.
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const OLDEST_NODE = "18.20.4";

const root = resolve(fileURLToPath(import.meta.url), "../../..");
const semver = createRequire(join(root, "ui", "package.json"))("semver");

// Every package folder under a node_modules folder, nested ones included
// (a package may carry its own copies of what it depends on).
function* packages(modules) {
  if (!existsSync(modules)) return;
  for (const entry of readdirSync(modules, { withFileTypes: true })) {
    if (!entry.isDirectory() || entry.name.startsWith(".")) continue;
    const dir = join(modules, entry.name);
    if (entry.name.startsWith("@")) {
      for (const scoped of readdirSync(dir, { withFileTypes: true })) {
        if (scoped.isDirectory()) yield* withNested(join(dir, scoped.name));
      }
    } else {
      yield* withNested(dir);
    }
  }
}

function* withNested(dir) {
  yield dir;
  yield* packages(join(dir, "node_modules"));
}

const dirs = process.argv.slice(2);
if (dirs.length === 0) {
  console.error("usage: check_engines.mjs DIR...");
  process.exit(2);
}
const refused = [];
let seen = 0;
for (const dir of dirs) {
  const modules = join(resolve(dir), "node_modules");
  if (!existsSync(join(modules, ".package-lock.json"))) {
    console.error(`${relative(root, modules) || modules}: not installed (npm ci there first)`);
    process.exit(1);
  }
  for (const pkg of packages(modules)) {
    const manifest = join(pkg, "package.json");
    if (!existsSync(manifest)) continue;
    const { name, version, engines } = JSON.parse(readFileSync(manifest, "utf8"));
    seen++;
    const range = engines?.node;
    if (typeof range !== "string" || range.trim() === "") continue;
    // A range semver cannot read is a range npm cannot check either.
    if (!semver.validRange(range) || !semver.satisfies(OLDEST_NODE, range)) {
      refused.push(`${relative(root, pkg)}: ${name}@${version} wants Node.js "${range}"`);
    }
  }
}
if (refused.length > 0) {
  console.error(`Packages that do not run on Node.js ${OLDEST_NODE}:`);
  for (const line of refused) console.error(`  ${line}`);
  process.exit(1);
}
console.log(`${seen} packages admit Node.js ${OLDEST_NODE}`);
