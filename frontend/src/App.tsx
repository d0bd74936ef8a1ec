import { useEffect } from "react";

type Shim = { invoke: (cmd: string, args?: unknown) => Promise<unknown> };
let mountedSent = false;

export function App() {
  // Tells the backend once that the page is up (it records "ui.mounted").
  useEffect(() => {
    if (mountedSent) return;
    mountedSent = true;
    (window as { __QAV__?: Shim }).__QAV__?.invoke("ui_mounted", {}).catch(() => {});
  }, []);
  return <div className="min-h-screen bg-white p-4 text-sm text-gray-900">QAV</div>;
}
