import { StrictMode, Suspense, lazy } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./App";
import { startTheme } from "./theme/store";
import { setLang } from "./theme/texts";

// Before the first render, so the first frame already has the stored colours.
startTheme();

const params = new URLSearchParams(location.search);
const gallery = params.get("gallery");
const Gallery = lazy(() => import("./gallery/Gallery"));
if (gallery !== null && (params.get("lang") === "en" || params.get("lang") === "zh")) {
  setLang(params.get("lang") as "en" | "zh");
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    {gallery === null ? (
      <App />
    ) : (
      <Suspense fallback={null}>
        <Gallery page={gallery} />
      </Suspense>
    )}
  </StrictMode>,
);
