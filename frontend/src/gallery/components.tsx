// Every component class of the stylesheet, with the cases the theme suite measures (ids "g-…").
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { startTheme } from "../theme/store";
import { Switch } from "../theme/Switch";
import { BinIcon, CheckIcon, PictureIcon } from "../theme/icons";

function Row({ name, children }: { name: string; children: React.ReactNode }) {
  return (
    <div className="flex flex-col gap-2 sm:flex-row sm:items-center">
      <code className="w-32 shrink-0 font-mono text-xs text-neutral-500 dark:text-neutral-400">{name}</code>
      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-3">{children}</div>
    </div>
  );
}

function Components() {
  const [on, setOn] = useState(true);
  const [small, setSmall] = useState(false);
  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-4 px-6 py-8" data-gallery="components">
      <h1 className="text-xl font-semibold text-neutral-900 dark:text-neutral-100">Components</h1>
      <section className="card flex flex-col gap-4" id="g-card">
        <Row name="pill">
          <button type="button" className="pill" id="g-pill">Pill</button>
          <button type="button" className="pill border-4 border-red-500" id="g-pill-border">Bordered</button>
          <button type="button" className="pill" disabled>Disabled</button>
        </Row>
        <Row name="accent-solid">
          <span className="accent-solid rounded-lg border px-3 py-1 text-sm" id="g-accent-solid">Accent</span>
        </Row>
        <Row name="pill-outline">
          <button type="button" className="pill-outline" id="g-pill-outline">Outline</button>
          <button type="button" className="pill-outline" disabled>Disabled</button>
        </Row>
        <Row name="pill-hover">
          <button type="button" className="pill pill-hover" id="g-pill-hover">Lifts</button>
          <button type="button" className="pill-outline pill-hover"><CheckIcon size={16} />Lifts</button>
        </Row>
        <Row name="chip">
          <span className="chip" id="g-chip">chip</span>
          <span className="chip"><PictureIcon size={12} />12</span>
        </Row>
        <Row name="field">
          <input className="field" id="g-field" placeholder="Placeholder" />
        </Row>
        <Row name="icon-btn">
          <button type="button" className="icon-btn" id="g-icon-btn" aria-label="delete"><BinIcon size={16} /></button>
          <button type="button" className="icon-btn" aria-label="picture"><PictureIcon size={16} /></button>
        </Row>
        <Row name="switch">
          <Switch on={on} onChange={setOn} label="md" />
          <Switch on={small} onChange={setSmall} size="sm" label="sm" />
          <Switch on disabled onChange={() => {}} label="disabled on" />
          <Switch on={false} disabled size="sm" onChange={() => {}} label="disabled off" />
        </Row>
      </section>
      <div className="grid grid-cols-2 gap-4">
        <section className="card shadow-2xl" id="g-card-shadow">
          <h2 className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">card</h2>
          <p className="mt-1 text-xs text-neutral-500 dark:text-neutral-400">shadow-2xl</p>
        </section>
        <section className="card anim-rise" id="g-rise">
          <h2 className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">anim-rise</h2>
          <p className="mt-1 text-xs text-neutral-500 dark:text-neutral-400" id="g-dark-util">dark: text</p>
        </section>
      </div>
      <section className="card">
        <div className="md text-sm text-neutral-800 dark:text-neutral-100" id="g-md">
          <table>
            <thead>
              <tr>{Array.from({ length: 12 }, (_, i) => <th key={i} className="px-2 text-left">column {i + 1}</th>)}</tr>
            </thead>
            <tbody>
              <tr>{Array.from({ length: 12 }, (_, i) => <td key={i} className="px-2">a cell that does not wrap {i}</td>)}</tr>
            </tbody>
          </table>
          <svg viewBox="0 0 2000 100" width="2000" height="100" id="g-md-svg">
            <rect width="2000" height="100" rx="12" className="fill-neutral-200 dark:fill-neutral-800" />
          </svg>
        </div>
      </section>
    </div>
  );
}

startTheme();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Components />
  </StrictMode>,
);
