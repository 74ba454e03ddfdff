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
    // Each test waits for what it needs; these only bound a test that hangs.
    // A loaded machine makes the first import of a page (its transform) take
    // many seconds, so the bound is generous.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    include: ["src/**/*.test.ts", "scripts/**/*.test.mjs"],
  },
});
