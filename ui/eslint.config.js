// The front end's lint rules. `npm run lint` runs them with zero warnings
// allowed, then Prettier's check and the type check.
//
// Boundaries: a feature (src/features/<name>) may use src/lib, src/components
// and its own folder, never another feature; src/app composes the features;
// src/components and src/lib use nothing above them. Tests and src/testing may
// reach anything they need to set a screen up.
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import js from "@eslint/js";
import checkFile from "eslint-plugin-check-file";
import importPlugin from "eslint-plugin-import";
import jsxA11y from "eslint-plugin-jsx-a11y";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

const FEATURES = ["ffmpeg", "main", "models", "settings", "updates"];

// Every feature folder must be listed above, so that a new one gets its walls.
for (const name of readdirSync(new URL("./src/features", import.meta.url))) {
  if (!FEATURES.includes(name)) {
    throw new Error(`eslint.config.js: add the feature folder "${name}" to FEATURES`);
  }
}

const boundaryZones = [
  ...FEATURES.map((name) => ({
    target: `./src/features/${name}`,
    from: ["./src/features", "./src/app"],
    except: [`./${name}`],
    message: "A feature uses src/lib, src/components and its own folder only; src/app composes.",
  })),
  {
    target: "./src/components",
    from: ["./src/features", "./src/app"],
    message: "Shared components must not depend on a feature or on the app.",
  },
  {
    target: "./src/lib",
    from: ["./src/features", "./src/app", "./src/components"],
    message: "src/lib is the bottom layer: it uses no component, feature or app code.",
  },
  {
    target: ["./src/app", "./src/features", "./src/components", "./src/lib"],
    from: "./src/testing",
    message: "Only tests use src/testing.",
  },
];

// lucide-react exports each icon under its current name and under older
// aliases (AlertCircle and CircleAlert for CircleExclamationPoint, Loader2 for
// LoaderCircle…). The aliases are read from the package's own export list, so
// one icon keeps one name here.
function lucideAliases() {
  const require = createRequire(import.meta.url);
  const dir = dirname(require.resolve("lucide-react/package.json"));
  const types = readFileSync(join(dir, "dist", "lucide-react.d.ts"), "utf8");
  const list = types.slice(types.lastIndexOf("export {") + "export {".length);
  const aliases = new Map();
  for (const item of list.slice(0, list.indexOf("}")).split(",")) {
    const [current, alias] = item.trim().split(/\s+as\s+/);
    if (alias && alias !== current) aliases.set(alias, current);
  }
  return aliases;
}

const iconNames = {
  meta: {
    type: "suggestion",
    docs: { description: "Import lucide icons under their current names only" },
    schema: [],
  },
  create(context) {
    const aliases = lucideAliases();
    return {
      ImportDeclaration(node) {
        if (node.source.value !== "lucide-react") return;
        for (const specifier of node.specifiers) {
          if (specifier.type !== "ImportSpecifier") continue;
          const imported = specifier.imported.name;
          const current = aliases.get(imported);
          if (current) {
            context.report({
              node: specifier,
              message: `"${imported}" is an old name of the icon "${current}": import "${current}".`,
            });
          }
        }
      },
    };
  },
};

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
      globals: { ...globals.browser },
    },
  },
  {
    // Build tool configs run under Node, outside the type-checked program.
    files: ["**/*.js", "dev/vite.config.ts"],
    ...tseslint.configs.disableTypeChecked,
    languageOptions: {
      ...tseslint.configs.disableTypeChecked.languageOptions,
      globals: { ...globals.node },
    },
  },
  reactHooks.configs.flat.recommended,
  jsxA11y.flatConfigs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "dev/**/*.{ts,tsx}"],
    plugins: {
      import: importPlugin,
      "check-file": checkFile,
      voxadeo: { rules: { "icon-names": iconNames } },
    },
    settings: {
      "import/resolver": { node: { extensions: [".ts", ".tsx", ".js"] } },
    },
    rules: {
      "import/no-restricted-paths": ["error", { zones: boundaryZones }],
      // Callbacks are declared as properties: passed around unbound, they never
      // need `this`, and unbound-method can tell them from real methods.
      "@typescript-eslint/method-signature-style": ["error", "property"],
      "voxadeo/icon-names": "error",
      // A caught value passed on as it came is fine; new rejections carry an Error.
      "@typescript-eslint/prefer-promise-reject-errors": ["error", { allowThrowingUnknown: true }],
      // A leading underscore marks a parameter kept for its signature.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      // The option rows put their text two elements inside the label.
      "jsx-a11y/label-has-associated-control": ["error", { depth: 3 }],
      // Components are PascalCase files, every other module camelCase; folders
      // are kebab-case. Test files take their subject's name.
      "check-file/filename-naming-convention": [
        "error",
        { "**/*.ts": "CAMEL_CASE", "**/*.tsx": "[a-zA-Z]*([a-zA-Z0-9])" },
        { ignoreMiddleExtensions: true },
      ],
      "check-file/folder-naming-convention": ["error", { "src/**/": "KEBAB_CASE" }],
    },
  },
  {
    // Tests set a whole window up: they may reach any module. An async act()
    // callback without await is how a test lets the promises it settled run.
    files: ["src/**/*.test.{ts,tsx}", "src/testing/**"],
    rules: {
      "import/no-restricted-paths": "off",
      "@typescript-eslint/require-await": "off",
    },
  },
  {
    // The native bridge rejects with the core's failure text, a plain string:
    // the fake bridges do the same.
    files: ["src/testing/fakeBridge.ts", "dev/**"],
    rules: { "@typescript-eslint/prefer-promise-reject-errors": "off" },
  },
);
