// Real-browser proof: Debian's Chromium, driven by playwright-core, loads an editor-like page from
// one origin and calls the service on http://localhost:8900 with fetch. Starts and stops the
// printer simulator, the service and the page server itself.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
const build = process.env.BUILD_DIR || join(here, '../../build');
const artifacts = process.env.ARTIFACT_DIR || join(build, 'browser-artifacts');
const SIM_PORT = 19100;
const LABEL = [812, 1218];

function waitPort(port, host = '127.0.0.1', ms = 10000) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tryOnce = () => {
      const s = net.connect(port, host);
      s.on('connect', () => { s.destroy(); resolve(); });
      s.on('error', () => {
        s.destroy();
        if (Date.now() > end) reject(new Error(`port ${port} never opened`));
        else setTimeout(tryOnce, 20);
      });
    };
    tryOnce();
  });
}

// A loopback port that refuses connections: listened on, then closed again.
function refusingPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const children = [];
function start(bin, args) {
  const p = spawn(join(build, bin), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  p.stderr.on('data', (d) => { out += d; });
  children.push(p);
  return () => out;
}

let browser;
let pageServer;
const profile = mkdtempSync(join(tmpdir(), 'qbrowser-'));
let failed = 1;
try {
  start('quorbanelle-printer-sim', ['-port', String(SIM_PORT)]);
  const serviceLog = start('quorbanelle-proxy', []);
  await waitPort(SIM_PORT);
  await waitPort(8900);

  const html = readFileSync(join(here, 'editor.html'));
  pageServer = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((r) => pageServer.listen(0, '127.0.0.1', r));
  const pageURL = `http://127.0.0.1:${pageServer.address().port}/editor.html`;

  // A fresh profile each run.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-quic'],
    headless: true,
  });
  const page = await browser.newPage();
  await page.goto(pageURL);
  const refused = await refusingPort();
  const results = await page.evaluate(([printer, w, h, r]) => window.runChecks(printer, w, h, r),
                                      [`127.0.0.1:${SIM_PORT}`, ...LABEL, refused]);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'editor.png'), fullPage: true });
  for (const r of results) console.log(`${r.ok ? 'PASS' : 'FAIL'} ${r.name}: ${r.detail}`);
  const passed = results.filter((r) => r.ok).length;
  failed = results.length - passed;
  if (failed) console.log(serviceLog());
  console.log(`browser: ${passed} passed, ${failed} failed`);
} catch (e) {
  console.error(e);
} finally {
  if (browser) await browser.close();
  if (pageServer) pageServer.close();
  for (const c of children) c.kill();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
