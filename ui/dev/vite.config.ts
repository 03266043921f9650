// A look-only build of the front end against a scripted fake bridge, for
// screenshots in a plain browser. Not part of `npm run build`:
//   npx vite build --config dev/vite.config.ts   (writes /tmp/voxadeo-ui-harness)
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  root: __dirname,
  base: "./",
  plugins: [react()],
  build: { outDir: "/tmp/voxadeo-ui-harness", emptyOutDir: true },
});
