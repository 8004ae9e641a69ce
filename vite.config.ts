import { resolve } from "node:path";
import { defineConfig } from "vite";

// Two pages, built into dist/ and embedded into the program.
export default defineConfig({
  root: "web",
  base: "/",
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2021",
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "web/index.html"),
        settings: resolve(import.meta.dirname, "web/settings.html"),
      },
    },
  },
});
