// Our relay under what an attacker on the supporters' side tries, with the real programs on
// loopback (nimbra-driver as the PC, auto-accept off), clients from distinct loopback
// addresses:
//   - wrong codes from one address: how many are answered 404 before 429, and how long all
//     10^6 codes would then take from one address;
//   - the right code from another address meanwhile: still the waiting page;
//   - page loads of the right code without a cookie from many addresses: how many became a
//     request to the user, and the relay's resident memory before, after one flood and after
//     a second one (flat: the second flood adds nothing that stays).
// Usage: node bench/relay_flood.mjs [--build=build/release] [--relay=PATH] [--loads=10000]
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { request } from "node:http";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { args } from "./args.mjs";
import { exited, startRelay, stopChild, until } from "../tests/shell/support.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const build = resolve(root, args.build ?? "build/release");
const RELAY = args.relay ? resolve(args.relay) : join(build, "tools/relay/nimbra-relay");
const DRIVER = join(build, "wrapper/nimbra-driver");
const LOADS = Number(args.loads ?? 10000);

function rssKiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(m[1]);
}

// One GET on a connection of its own from `source`: status and whether it set a cookie.
function load(base, source, path) {
  return new Promise((done) => {
    const req = request(base + path, { localAddress: source, agent: false }, (res) => {
      res.resume();
      res.on("end", () => done({ status: res.statusCode, cookie: Boolean(res.headers["set-cookie"]) }));
    });
    req.on("error", () => done({ status: "error", cookie: false }));
    req.end();
  });
}

// Runs `count` loads, `parallel` at a time; `each(i)` gives [source, path]. Tally by status.
async function flood(base, count, parallel, each) {
  const tally = {};
  let cookies = 0;
  let next = 0;
  const started = performance.now();
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next < count) {
      const [source, path] = each(next++);
      const r = await load(base, source, path);
      tally[r.status] = (tally[r.status] ?? 0) + 1;
      cookies += r.cookie;
    }
  }));
  return { tally, cookies, seconds: (performance.now() - started) / 1000 };
}

const relay = await startRelay(RELAY);
const driver = spawn(DRIVER, ["tunnel", "--relay", relay.tunnel, "--local-port", "9"],
  { env: { PATH: process.env.PATH, LC_ALL: "C.UTF-8" }, stdio: ["ignore", "pipe", "ignore"] });
let banner = "";
driver.stdout.on("data", (d) => { banner += d; });
try {
  const code = await until("the session code", () => /Session-Code : (\d{6})/.exec(banner)?.[1]);
  const pid = relay.child.pid;
  const before = rssKiB(pid);

  const guesses = await flood(relay.base, 2000, 8, (i) => ["127.0.0.2", `/s/${String(i).padStart(6, "0")}x/`]);
  const right = await load(relay.base, "127.0.0.3", `/s/${code}/?name=Ana`);
  console.log(`wrong codes from one address: ${JSON.stringify(guesses.tally)} in ${guesses.seconds.toFixed(2)} s; ` +
    `the right code from another address meanwhile: ${right.status}`);
  console.log("then one wrong code per 6 s from that address: all 10^6 codes in " +
    `${(1e6 * 6 / 86400).toFixed(0)} days (without a limit, at this machine's answer rate: ` +
    `${(1e6 / (2000 / guesses.seconds) / 60).toFixed(1)} minutes)`);

  const page = (i) => [`127.0.${10 + Math.floor(i / 250) % 200}.${1 + i % 250}`, `/s/${code}/?name=Flood${i}`];
  const first = await flood(relay.base, LOADS, 16, page);
  const afterFirst = rssKiB(pid);
  const second = await flood(relay.base, LOADS, 16, (i) => page(i + LOADS));
  const afterSecond = rssKiB(pid);
  console.log(`page loads without a cookie, ${LOADS} from ${Math.min(LOADS, 50000)} addresses, twice: ` +
    `${JSON.stringify(first.tally)}, then ${JSON.stringify(second.tally)}; ` +
    `requests put to the user: ${first.cookies + second.cookies + (right.cookie ? 1 : 0)} (${(LOADS / first.seconds).toFixed(0)} loads/s)`);
  console.log(`relay resident memory (KiB): before ${before}, after the first flood ${afterFirst} ` +
    `(+${afterFirst - before}), after the second ${afterSecond} (+${afterSecond - afterFirst}, ` +
    `ratio second/first growth ${((afterSecond - afterFirst) / Math.max(1, afterFirst - before)).toFixed(2)})`);
} finally {
  stopChild(driver);
  await exited(driver);
  await relay.stop();
}
