// The model list benchmark's page: gallery.html?page=model-list&kind=view|plain&base=<url>.
// It fetches the provider's models through the backend as the dialog does, then times drawing
// them (to the painted frame) and scrolling the box from top to bottom one step per frame:
// "view" is the dialog's own list, "plain" a bare list of the ids in the same box.
import { useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";
import { api } from "../api";
import { startTheme } from "../theme/store";
import { ModelList } from "../views/ai/AiView";
import { entryId, readModelAnswer, type ModelEntry } from "../views/ai/providers";

type Result = { count: number; render: number; scroll: number };
const frame = () => new Promise<number>((r) => requestAnimationFrame(() => r(performance.now())));

async function scrollThrough(box: HTMLElement): Promise<number> {
  const t0 = performance.now();
  const step = box.clientHeight;
  for (let y = 0; y < box.scrollHeight; y += step) {
    box.scrollTop = y;
    await frame();
  }
  return performance.now() - t0;
}

function Plain({ models }: { models: ModelEntry[] }) {
  return (
    <ul className="mt-2 max-h-40 overflow-y-auto rounded-xl border border-neutral-200 p-1" data-testid="model-list" data-count={models.length}>
      {models.map((e, i) => (
        <li key={i} className="px-2 py-1 font-mono text-xs">{entryId(e)}</li>
      ))}
    </ul>
  );
}

function Page({ kind, models, t0, done }: { kind: string; models: ModelEntry[]; t0: number; done: (r: Result) => void }) {
  useLayoutEffect(() => {
    void (async () => {
      await frame();
      const render = (await frame()) - t0;
      const box = document.querySelector<HTMLElement>("[data-testid=model-list]")!;
      done({ count: Number(box.dataset.count), render, scroll: await scrollThrough(box) });
    })();
  }, [t0, done]);
  return (
    <div className="mx-auto max-w-xl p-6" data-gallery="model-list">
      {kind === "plain" ? <Plain models={models} /> : <ModelList models={models} current="" onPick={() => {}} />}
    </div>
  );
}

startTheme();
const params = new URLSearchParams(location.search);
const kind = params.get("kind") ?? "view";
const answer = await api.listProviderModels("openai", params.get("base") ?? "", "");
const { models } = readModelAnswer(answer);
const t0 = performance.now();
createRoot(document.getElementById("root")!).render(
  <Page kind={kind} models={models} t0={t0} done={(r) => ((window as unknown as { __bench: Result }).__bench = r)} />,
);
