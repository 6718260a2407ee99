// Browser-test harness: the real pylk binary and Debian's chromium driven by
// playwright-core. Never downloads a browser.
'use strict';

const { chromium } = require('playwright-core');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A fresh empty folder, removed when the test ends.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A loopback port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts pylk on a free port and waits for its "listening on" line.
async function startPylk(binary, args = [], env = {}) {
  const port = await freePort();
  const child = spawn(binary, [...args, `--port=${port}`], {
    env: { ...process.env, PYLK_LOG_STYLE: 'never', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  cleanups.push(() => child.kill('SIGKILL'));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`pylk did not start:\n${stderr}`)), 15000);
    child.stderr.on('data', () => {
      if (stderr.includes('listening on')) { clearTimeout(timer); resolve(); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`pylk exited with ${code}:\n${stderr}`)); });
  });
  return { child, port, stderr: () => stderr };
}

// Chromium with its own empty profile. Options go to the browser context
// (for instance ignoreHTTPSErrors for the test's own certificate).
async function launchBrowser(contextOptions = {}) {
  const profile = tempDir('pylk-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    ...contextOptions,
  });
  cleanups.push(() => context.close());
  return context;
}

const cleanups = [];

// Runs one test body; exit code 0 when it passed, 1 with the reason otherwise.
function runTest(name, body) {
  const finish = async (error) => {
    for (const cleanup of cleanups.reverse()) {
      try { await cleanup(); } catch (e) { /* already gone */ }
    }
    if (error) {
      console.error(`FAILED ${name}: ${error.stack || error}`);
      process.exit(1);
    }
    console.log(`passed ${name}`);
    process.exit(0);
  };
  const limit = setTimeout(() => finish(new Error('timed out after 90 s')), 90000);
  body().then(() => { clearTimeout(limit); return finish(); }, (e) => { clearTimeout(limit); return finish(e); });
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

module.exports = { startPylk, launchBrowser, tempDir, runTest, check };
