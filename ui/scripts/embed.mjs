// Turns the page build into a C++ source: every file Brotli-compressed as a
// byte array, keyed by its path from the root, with its media type, plus the
// SHA-256 script-source expression of the document's inline start-up script.
//   node embed.mjs <dist folder> <output .cpp>
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join, relative, extname } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: node embed.mjs <dist folder> <output .cpp>");
  process.exit(2);
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const files = walk(dist).sort();
const inline = [];
const entries = files.map((path, i) => {
  const bytes = readFileSync(path);
  const key = "/" + relative(dist, path).split("\\").join("/");
  const type = types[extname(path)];
  if (!type) throw new Error(`no media type for ${key}`);
  if (key === "/index.html") {
    for (const m of bytes.toString("utf8").matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) inline.push(m[1]);
  }
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  const body = Array.from(packed, (b) => b + ",").join("").replace(/(.{1,120},)/g, "$1\n");
  return { key, type, size: bytes.length, name: `k${i}`, body, count: packed.length };
});
if (!entries.some((e) => e.key === "/index.html")) throw new Error("the build has no /index.html");
if (inline.length !== 1) throw new Error(`expected one inline start-up script, found ${inline.length}`);
const hash = "'sha256-" + createHash("sha256").update(inline[0], "utf8").digest("base64") + "'";

const text = `// Generated from the page build by ui/scripts/embed.mjs; do not edit.
#include "quillmere_lib/shell/page.hpp"

namespace quillmere_lib::shell {
namespace {
${entries.map((e) => `const unsigned char ${e.name}[] = {\n${e.body}};`).join("\n")}
const EmbeddedFile kFiles[] = {
${entries.map((e) => `    {"${e.key}", "${e.type}", ${e.size}, {${e.name}, ${e.count}}},`).join("\n")}
};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return kFiles; }
std::string_view embedded_script_hash() { return "${hash}"; }

}  // namespace quillmere_lib::shell
`;
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, text);
