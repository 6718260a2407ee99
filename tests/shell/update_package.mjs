// An installation as the tests make them, and the update package the relay serves in the end-to-end tests and the update benchmark:
// 0.6.0 as "Nimbra Support.exe" with pylk as "pylk.exe" in a ZIP, signed with the build's
// test key into an update folder of its own (update.json and the package).
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: "utf8", ...options });
  if (r.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${r.stderr || r.error}`);
  return r.stdout;
}

// Packs below `root` (which it creates) and gives the update folder; only the signed
// package stays, the copies it was made of are removed at once (sanitizer builds are big).
export function packSignedUpdate({ root, program, pylk, sign, key, notes }) {
  const files = join(root, "files"), serve = join(root, "serve");
  mkdirSync(files, { recursive: true });
  mkdirSync(serve);
  copyFileSync(program, join(files, "Nimbra Support.exe"));
  copyFileSync(pylk, join(files, "pylk.exe"));
  const zip = join(root, "nimbra-support-0.6.0.zip");
  run("zip", ["-q", "-X", "-1", zip, "Nimbra Support.exe", "pylk.exe"], { cwd: files });
  rmSync(files, { recursive: true });
  run(sign, ["--key", key, "--version", "0.6.0", "--package", zip, "--out", serve, ...(notes ? ["--notes", notes] : [])]);
  rmSync(zip);
  return serve;
}

// An installation folder `root` (created) with `program` as "Nimbra-Support" and `pylk` as
// "pylk.exe" beside it: the folder and the installed program's path.
export function installVersion(root, program, pylk) {
  mkdirSync(root);
  const installed = join(root, "Nimbra-Support");
  copyFileSync(program, installed);
  chmodSync(installed, 0o755);
  copyFileSync(pylk, join(root, "pylk.exe"));
  return { root, program: installed };
}
