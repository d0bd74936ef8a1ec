// The application frame against the real backend with every view drawn as an empty card, so
// that its screenshots do not change as the views are built: gallery.html?page=frame.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "../App";
import { startTheme } from "../theme/store";

startTheme();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App viewFor={() => null} />
  </StrictMode>,
);
