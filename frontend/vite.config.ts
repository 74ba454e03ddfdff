import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

const root = import.meta.dirname;

// Three entry pages, one per window ("main", "workspace-selector",
// "quick-pane"), served by the shell from brelvo-app://localhost/.
export default defineConfig({
  root,
  base: "/",
  publicDir: false,
  server: { fs: { allow: [resolve(root, "..")] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        "workspace-selector": resolve(root, "workspace-selector.html"),
        "quick-pane": resolve(root, "quick-pane.html"),
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "scripts/**/*.test.mjs"],
  },
});
