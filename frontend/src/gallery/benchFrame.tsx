// The frame benchmark's other page: a bare React page that loads the same script as the app
// (the frame and every view it pulls in) but draws one line of text.
import { createRoot } from "react-dom/client";
import "../index.css";
import * as frame from "../App";
import { startTheme } from "../theme/store";

startTheme();
(window as unknown as { __frameModule: unknown }).__frameModule = frame;
createRoot(document.getElementById("root")!).render(<div data-bare="">QAV</div>);
