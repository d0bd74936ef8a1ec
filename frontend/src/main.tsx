import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./App";
import { startWindow } from "./frame/startup";
import { startTheme } from "./theme/store";

// Before the first render, so the first frame already has the stored colours.
startTheme();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
void startWindow();
