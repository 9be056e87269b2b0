/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// One document, one module, one style sheet: the program embeds exactly
// these three files, so nothing may be split into further chunks.
export default defineConfig({
  plugins: [
    svelte({
      // An accessibility warning is a fault in the page: it fails the build.
      onwarn(warning, handler) {
        if (warning.code.startsWith("a11y")) {
          const at = warning.filename ? ` (${warning.filename}:${warning.start?.line ?? "?"})` : "";
          throw new Error(`${warning.code}: ${warning.message}${at}`);
        }
        handler?.(warning);
      },
    }),
  ],
  base: "/",
  // Tests mount components as the browser build does.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  build: {
    outDir: process.env.QUILLMERE_PAGE_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    assetsInlineLimit: 100_000_000,
    cssCodeSplit: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  // A case that waits on the page under a loaded machine may take longer than
  // Vitest's 5 s; a case that hangs still fails.
  test: { environment: "node", include: ["src/**/*.test.ts"], testTimeout: 30_000 },
});
