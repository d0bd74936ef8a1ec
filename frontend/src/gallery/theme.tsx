// The appearance view on its own, as the theme suite and screenshots drive it.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { startTheme } from "../theme/store";
import { ThemeView } from "../theme/ThemeView";

startTheme();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeView />
  </StrictMode>,
);
