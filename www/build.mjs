// Builds the page into one folder: node www/build.mjs OUT_DIR
// The TypeScript of src/ becomes one bundle (app.js); static/ is copied as is.
// Nothing here fetches anything: the bundle holds every byte the page runs.
import { build } from "esbuild";
import { chmodSync, cpSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error("usage: node www/build.mjs OUT_DIR");
  process.exit(2);
}
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await build({
  entryPoints: [join(here, "src/main.ts")],
  outfile: join(out, "app.js"),
  bundle: true,
  format: "iife",
  target: "es2022",
  minify: true,
  legalComments: "none",
  logLevel: "warning",
});
cpSync(join(here, "static"), out, { recursive: true });
// Served to anyone: readable by all, writable by the owner alone.
for (const name of readdirSync(out)) chmodSync(join(out, name), 0o644);
