// Screenshots for looking at the appearance view and the component gallery by eye, in both
// languages and modes, with the look on and off (needs the program and the e2e pages):
//   npm run build:e2e && node e2e/shots.mjs /tmp/shots
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { openBrowser, startApp } from "./harness.mjs";

const out = process.argv[2] ?? "shots";
await mkdir(out, { recursive: true });
const app = await startApp();
try {
  for (const page of ["theme", "components"]) {
    for (const lang of ["zh", "en"]) {
      for (const mode of ["light", "dark"]) {
        for (const look of ["on", "off"]) {
          const browser = await openBrowser({ viewport: { width: 1000, height: 800 } });
          const tab = await browser.open(app, "/gallery.html?page=components");
          await tab.evaluate(
            ([l, m, k]) => {
              localStorage.setItem("qav.lang.v1", l);
              localStorage.setItem("qav.theme.v1", m);
              if (k === "off") localStorage.setItem("qav.look.v1", '{"enabled":false}');
            },
            [lang, mode, look],
          );
          await tab.goto(app.url(`/gallery.html?page=${page}`));
          await tab.waitForSelector("[data-view], [data-gallery]");
          await tab.waitForTimeout(400);
          await writeFile(join(out, `${page}-${lang}-${mode}-${look}.png`), await tab.screenshot({ fullPage: true }));
          await browser.close();
        }
      }
    }
  }
} finally {
  await app.stop();
}
