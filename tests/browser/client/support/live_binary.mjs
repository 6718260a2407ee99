// The pylk binary a live test runs: $PYLK_BINARY, else the release build. Ends the
// process with 77 (skipped) when PYLK_LIVE_PIPELINE=0, and with 1 when there is none.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export function livePylkBinary() {
  const root = join(dirname(fileURLToPath(import.meta.url)), "../../../..");
  const binary = process.env.PYLK_BINARY ?? join(root, "build/release/pylk/pylk");
  if (process.env.PYLK_LIVE_PIPELINE === "0") {
    console.log("skipped: PYLK_LIVE_PIPELINE=0");
    process.exit(77);
  }
  if (!existsSync(binary)) {
    console.error(`no pylk binary at ${binary} (set PYLK_BINARY)`);
    process.exit(1);
  }
  return binary;
}
