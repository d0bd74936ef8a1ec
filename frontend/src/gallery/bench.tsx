// The rendering benchmark's page on the chat renderer: 300 answers with tables, code and math.
import { useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";
import { loadMarkdown } from "../chat/formatted";
import { loadMath } from "../chat/math";
import { MessageView } from "../chat/Message";
import { startTheme } from "../theme/store";
import { benchMessages, markPainted } from "./benchFixtures";

function Bench() {
  useLayoutEffect(markPainted, []);
  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-3 px-6 py-6" data-gallery="bench">
      {benchMessages().map((content, i) => (
        <MessageView key={i} entry={{ role: "assistant", content }} dark={false} onPreview={() => {}} />
      ))}
    </div>
  );
}

startTheme();
// The pipeline and the typesetter are fetched first, as the chat view does for stored answers:
// the time to the last paint includes them.
void Promise.all([loadMarkdown(), loadMath()]).then(() => createRoot(document.getElementById("root")!).render(<Bench />));
