// The rendering benchmark's page on the chat renderer: 300 answers with tables, code and math.
import { useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";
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
createRoot(document.getElementById("root")!).render(<Bench />);
