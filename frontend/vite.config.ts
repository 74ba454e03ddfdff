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
    // Threads start faster than processes, and a few of them start in time
    // on a machine loaded far past its cores (a pool that waits long for
    // many new workers fails the run).
    pool: "threads",
    maxWorkers: 3,
    include: ["src/**/*.test.ts", "scripts/**/*.test.mjs"],
  },
});
