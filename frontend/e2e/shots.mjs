// Screenshots for looking at the theme view and the gallery by eye, in both languages and modes:
//   npm run build && node e2e/shots.mjs /tmp/shots
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { serveDist } from "./static-server.mjs";
import { launchBrowser, newContext } from "./browser.mjs";

const out = process.argv[2] ?? "shots";
await mkdir(out, { recursive: true });
const server = await serveDist();
const browser = await launchBrowser();
try {
  for (const page of ["theme", "components"]) {
    for (const lang of ["zh", "en"]) {
      for (const mode of ["light", "dark"]) {
        for (const look of ["default", "off"]) {
          const context = await newContext(browser, { viewport: { width: 1000, height: 800 } });
          const tab = await context.newPage();
          await tab.goto(`${server.url}/?gallery`);
          await tab.evaluate(
            ([l, m, k]) => {
              localStorage.setItem("qav.lang.v1", l);
              localStorage.setItem("qav.theme.v1", m);
              if (k === "off") localStorage.setItem("qav.look.v1", '{"enabled":false}');
            },
            [lang, mode, look],
          );
          await tab.goto(`${server.url}/?gallery=${page}&lang=${lang}`);
          await tab.waitForSelector("[data-view], [data-gallery]");
          await tab.waitForTimeout(400);
          await writeFile(join(out, `${page}-${lang}-${mode}-${look}.png`), await tab.screenshot({ fullPage: true }));
          await context.close();
        }
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
