// The pages of the browser suites: the app and the gallery pages, built into dist-e2e/ (the
// release build, dist/, holds the app only).
import { defineConfig, mergeConfig } from "vite";

import base from "./vite.config";

export default mergeConfig(
  base,
  defineConfig({
    build: {
      outDir: "dist-e2e",
      rolldownOptions: { input: { index: "index.html", gallery: "gallery.html" } },
    },
  }),
);
