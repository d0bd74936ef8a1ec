// One view of the rail on its own, against the real backend: gallery.html?page=view&view=<key>.
// The overview is fetched once, as the frame does at mount.
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { invoke } from "../api";
import { startTheme } from "../theme/store";
import { viewComponent, VIEW_KEYS, type Overview, type ViewKey } from "../frame/views";

startTheme();

function OneView({ view }: { view: ViewKey }) {
  const [overview, setOverview] = useState<Overview>(null);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const refresh = () => {
    invoke("get_overview", {})
      .then((o) => setOverview(o as Overview))
      .catch(() => {});
  };
  useEffect(refresh, []);
  const View = viewComponent(view);
  if (!View) return <div>view "{view}" is not built</div>;
  return (
    <View visible onStats={refresh} overview={overview} sidebarOpen={sidebarOpen} onToggleSidebar={() => setSidebarOpen((o) => !o)} />
  );
}

const key = new URLSearchParams(location.search).get("view") ?? "";
const root = createRoot(document.getElementById("root")!);
if ((VIEW_KEYS as readonly string[]).includes(key))
  root.render(
    <StrictMode>
      <OneView view={key as ViewKey} />
    </StrictMode>,
  );
else root.render(<div>no view "{key}"</div>);
