// Builds the helper page into a throw-away folder with the pages' own build tool.
import { mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

export async function buildUnits() {
  const outDir = await mkdtemp(join(tmpdir(), "kelto-units-"));
  await build({
    root: fileURLToPath(new URL(".", import.meta.url)),
    configFile: false,
    logLevel: "silent",
    build: { outDir, emptyOutDir: true, target: "es2021" },
  });
  return outDir;
}
