// Showing the window once the page is drawn. A headless start (or an unknown answer) leaves the
// window as the backend made it; both shows may fail, as the shell refuses them, and that is
// fine: the backend shows the window itself. The page's background colour goes to the backend
// for the next window's first frame.
import { appWindow, invoke } from "../api";
import { mirrorWindowBackground } from "../theme/windowBackground";

const show = () => appWindow.show().catch(() => {});

export async function startWindow(): Promise<void> {
  mirrorWindowBackground();
  let headless: unknown;
  try {
    headless = await invoke("is_headless", {});
  } catch {
    return;
  }
  if (headless !== false) return;
  requestAnimationFrame(() => requestAnimationFrame(() => void show()));
  setTimeout(() => void show(), 3000);
}
