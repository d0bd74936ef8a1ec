// Fails when the source looks up a text key that the Chinese table lacks (a missing text would
// show as its key). Run by the build and as a test.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const src = join(root, "src");

// The keys of the Chinese table: families at two blanks, names at four.
export function tableKeys(text) {
  const keys = new Set();
  let family = null;
  for (const line of text.split("\n")) {
    const fam = /^ {2}(\w+): \{$/.exec(line);
    if (fam) family = fam[1];
    const name = /^ {4}(\w+): /.exec(line);
    if (name && family) keys.add(`${family}.${name[1]}`);
  }
  return keys;
}

// Keys passed literally to t(...).
export function usedKeys(text) {
  return [...text.matchAll(/\bt\(\s*["'`]([a-z]+\.[a-zA-Z0-9]+)["'`]/g)].map((m) => m[1]);
}

function* sources(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (/\.(ts|tsx)$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) yield path;
  }
}

export function check(dir = src) {
  const zh = tableKeys(readFileSync(join(src, "i18n", "zh.ts"), "utf8"));
  const problems = [];
  for (const file of sources(dir))
    for (const key of usedKeys(readFileSync(file, "utf8")))
      if (!zh.has(key)) problems.push(`${relative(root, file)}: "${key}" is not in the Chinese table`);
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problems = check(process.argv[2] ?? src);
  for (const p of problems) console.error(p);
  if (problems.length) process.exit(1);
  console.log("text keys: all found in the Chinese table");
}
