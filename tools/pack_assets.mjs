#!/usr/bin/env node
// Packs a built front-end folder into the program's asset table (src/assets/table.hpp tells the
// layout): every file Brotli-compressed, keyed "/" + its path in the folder, with its response
// type (content first, then extension), in one file that the build embeds with .incbin.
//
//   node tools/pack_assets.mjs <dist folder> <out.pack>
import { readFileSync, readdirSync, writeFileSync, renameSync, mkdirSync } from "node:fs";
import { join, relative, sep, dirname } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: pack_assets.mjs <dist folder> <out.pack>");
  process.exit(2);
}

function walk(dir) {
  const files = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) files.push(...walk(p));
    else if (e.isFile()) files.push(p);
  }
  return files;
}

const byExt = [
  [".html", "text/html"], [".htm", "text/html"], [".js", "text/javascript"], [".mjs", "text/javascript"],
  [".css", "text/css"], [".json", "application/json"], [".svg", "image/svg+xml"], [".txt", "text/plain"],
  [".md", "text/markdown"], [".markdown", "text/markdown"], [".wasm", "application/wasm"], [".mp4", "video/mp4"],
  [".webm", "video/webm"], [".mp3", "audio/mpeg"], [".png", "image/png"], [".jpg", "image/jpeg"],
  [".jpeg", "image/jpeg"], [".gif", "image/gif"], [".webp", "image/webp"], [".woff2", "font/woff2"],
  [".woff", "font/woff"], [".ttf", "font/ttf"], [".ico", "image/x-icon"],
];

// The same rules as assets::content_type.
function typeOf(path, b) {
  const at = (s, i = 0) => b.length >= i + s.length && b.subarray(i, i + s.length).equals(Buffer.from(s, "latin1"));
  const lower = path.toLowerCase();
  if (at("wOF2")) return "font/woff2";
  if (at("wOFF")) return "font/woff";
  if (at("\x00\x01\x00\x00") || at("true")) return "font/ttf";
  if (at("OTTO")) return "font/otf";
  if (at("\x89PNG\r\n\x1a\n")) return "image/png";
  if (at("\xff\xd8\xff")) return "image/jpeg";
  if (at("GIF87a") || at("GIF89a")) return "image/gif";
  if (at("RIFF") && at("WEBP", 8)) return "image/webp";
  if (at("RIFF") && at("WAVE", 8)) return "audio/wav";
  if (at("ftyp", 4)) return at("ftypqt", 4) ? "video/quicktime" : at("ftypavif", 4) ? "image/avif" : "video/mp4";
  if (at("\x1a\x45\xdf\xa3")) return lower.endsWith(".mkv") ? "video/x-matroska" : "video/webm";
  if (at("OggS")) return "audio/ogg";
  if (at("ID3")) return "audio/mpeg";
  if (at("%PDF-")) return "application/pdf";
  if (at("BM") && lower.endsWith(".bmp")) return "image/bmp";
  if (at("\x00\x00\x01\x00") && lower.endsWith(".ico")) return "image/x-icon";
  for (const [ext, type] of byExt) if (lower.endsWith(ext)) return type;
  return "application/octet-stream";
}

const entries = walk(dist).map((file) => {
  const path = "/" + relative(dist, file).split(sep).join("/");
  const data = readFileSync(file);
  const blob = brotliCompressSync(data, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
    },
  });
  return { path: Buffer.from(path, "utf8"), type: Buffer.from(typeOf(path, data), "latin1"), blob };
});
entries.sort((a, b) => Buffer.compare(a.path, b.path));
if (!entries.some((e) => e.path.toString() === "/index.html")) {
  console.error(`pack_assets: ${dist} has no index.html`);
  process.exit(1);
}

const head = Buffer.alloc(16);
head.write("QAVPACK1", 0, "latin1");
const index = [];
let offset = 0;
for (const e of entries) {
  const rec = Buffer.alloc(2 + e.path.length + 2 + e.type.length + 8);
  let at = rec.writeUInt16LE(e.path.length, 0);
  at += e.path.copy(rec, at);
  at = rec.writeUInt16LE(e.type.length, at);
  at += e.type.copy(rec, at);
  at = rec.writeUInt32LE(offset, at);
  rec.writeUInt32LE(e.blob.length, at);
  offset += e.blob.length;
  index.push(rec);
}
const indexBytes = Buffer.concat(index);
head.writeUInt32LE(entries.length, 8);
head.writeUInt32LE(16 + indexBytes.length, 12);
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out + ".tmp", Buffer.concat([head, indexBytes, ...entries.map((e) => e.blob)]));
renameSync(out + ".tmp", out);
