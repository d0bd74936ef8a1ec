// The pages of the browser suites: the app and the gallery pages, built into dist-e2e/ (the
// release build, dist/, holds the app only), and the frame benchmark's bare page. The about dialog's addresses are fixed test ones,
// so that every part of it is drawn.
import { defineConfig, mergeConfig } from "vite";

import base from "./vite.config";

export default mergeConfig(
  base,
  defineConfig({
    define: {
      "import.meta.env.VITE_QAV_COMPANION_URL": JSON.stringify("https://companion.example/qav"),
      "import.meta.env.VITE_QAV_COMMUNITY_URL": JSON.stringify("https://community.example/qav"),
      "import.meta.env.VITE_QAV_REPOSITORY_URL": JSON.stringify("https://code.example/qav"),
    },
    build: {
      outDir: "dist-e2e",
      rolldownOptions: { input: { index: "index.html", gallery: "gallery.html", "bench-frame": "bench-frame.html" } },
    },
  }),
);
