/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// One document, one module, one style sheet: the program embeds exactly
// these three files, so nothing may be split into further chunks.
export default defineConfig({
  plugins: [svelte()],
  base: "/",
  build: {
    outDir: process.env.QUILLMERE_PAGE_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    assetsInlineLimit: 100_000_000,
    cssCodeSplit: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});
