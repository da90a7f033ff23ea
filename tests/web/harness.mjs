// Shared pieces of the dashboard browser tests: starting the program on a
// private data folder, one headless Chromium, helper servers on loopback, and
// page instrumentation (toasts, events, first render) installed before the
// page's own script runs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
export const repoRoot = path.resolve(here, '..', '..');
export const screenshotDir = path.join(repoRoot, 'test-output', 'screenshots');

export const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Tells why the suite cannot run here, or '' when it can.
export function skipReason() {
  const bin = process.env.ORVANE_BIN || '';
  if (!bin) return 'ORVANE_BIN is not set; point it at the orvane binary (build/src/main/orvane) to run the dashboard tests';
  if (!fs.existsSync(bin)) return `ORVANE_BIN ${bin} does not exist; build the program first to run the dashboard tests`;
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is missing; install Debian's chromium (scripts/setup.sh) to run the dashboard tests`;
  for (const pkg of ['playwright-core', 'axe-core']) {
    try {
      require.resolve(pkg);
    } catch (_) {
      return `the npm package ${pkg} is missing; run npm ci in tests/web`;
    }
  }
  return '';
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Loopback server standing in for the version-policy host and the model
// mirror, so that the program under test never reaches the network.
export async function startHelperServer() {
  const helper = { policy: { latest_version: '1.0.0' }, modelRequests: [], fastModels: false, modelStatus: 0 };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://helper');
    if (url.pathname === '/policy.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(helper.policy));
      return;
    }
    if (url.pathname.startsWith('/models/')) {
      serveModel(req, res, helper);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  helper.policyURL = base + '/policy.json';
  helper.modelBaseURL = base + '/models';
  helper.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
  return helper;
}

// Sends a model file of zero bytes (never the real model, so its SHA-256
// does not match) from a Range start on. Slowly by default (64 KiB every
// 40 ms), so that a download stays in progress while the page is looked at;
// at full speed when `helper.fastModels` is set, so that a transfer finishes.
// A `helper.modelStatus` other than 0 is the answer instead, without a body.
function serveModel(req, res, helper) {
  const total = 77704715; // size of ggml-tiny.en.bin
  const range = /bytes=(\d+)-/.exec(req.headers.range || '');
  const start = range ? Number(range[1]) : 0;
  helper.modelRequests.push({ path: req.url, range: req.headers.range || '' });
  if (helper.modelStatus) {
    res.writeHead(helper.modelStatus);
    res.end();
    return;
  }
  const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': String(total - start) };
  if (range) headers['Content-Range'] = `bytes ${start}-${total - 1}/${total}`;
  res.writeHead(range ? 206 : 200, headers);
  const fast = helper.fastModels;
  const chunk = Buffer.alloc(fast ? 1 << 20 : 65536, 0);
  let sent = start;
  let stopped = false;
  res.on('close', () => {
    stopped = true;
  });
  // Writes the next piece: 'done' at the end, 'full' when the socket buffer
  // is full, 'more' otherwise.
  const sendPiece = () => {
    if (stopped) return 'done';
    if (sent >= total) {
      res.end();
      return 'done';
    }
    const piece = chunk.subarray(0, Math.min(chunk.length, total - sent));
    sent += piece.length;
    return res.write(piece) ? 'more' : 'full';
  };
  if (fast) {
    const pump = () => {
      for (let state = sendPiece(); state !== 'done'; state = sendPiece()) {
        if (state === 'full') {
          res.once('drain', pump);
          return;
        }
      }
    };
    pump();
  } else {
    const timer = setInterval(() => {
      if (sendPiece() === 'done') clearInterval(timer);
    }, 40);
    res.on('close', () => clearInterval(timer));
  }
}

// Creates a file of the given size without writing its blocks, optionally
// starting with a few bytes (a model signature).
export function sparseFile(file, size, head) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'w');
  if (head) fs.writeSync(fd, Buffer.from(head), 0, head.length, 0);
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
}

export const MODEL_SIZES = {
  'ggml-tiny.en.bin': 77704715,
  'ggml-base.en.bin': 147964211,
  'ggml-small.en.bin': 487614201,
  'ggml-tiny.bin': 77691713,
  'ggml-base.bin': 147951465,
};

// Starts `orvane --headless-ui` on a fresh data folder seeded with the given
// settings, history, model files and extra environment.
export async function startProgram(helper, seed = {}) {
  const dataDir = tempDir('orvane-web-data-');
  const runtimeDir = tempDir('orvane-web-run-');
  if (seed.settings) fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(seed.settings, null, 2));
  if (seed.history) fs.writeFileSync(path.join(dataDir, 'history.json'), JSON.stringify(seed.history, null, 2));
  for (const [name, size] of Object.entries(seed.models || {})) {
    sparseFile(path.join(dataDir, 'models', name), size);
  }
  const env = {
    ...process.env,
    ORVANE_DATA_DIR: dataDir,
    ORVANE_NO_AUTO_DOWNLOAD: '1',
    ORVANE_DISABLE_SHARED_MODELS: '1',
    ORVANE_MODELS_DIRS: '',
    ORVANE_BUNDLED_MODELS_DIR: path.join(runtimeDir, 'no-bundled-models'),
    ORVANE_NO_CLIPBOARD: '1',
    ORVANE_VERSION_POLICY_URL: helper.policyURL,
    ORVANE_MODEL_BASE_URL: helper.modelBaseURL,
    XDG_RUNTIME_DIR: runtimeDir,
    ...(seed.env || {}),
  };
  const child = spawn(process.env.ORVANE_BIN, ['--headless-ui'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no ORVANE_UI_URL line within 20 s; stderr: ' + stderr)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const match = /ORVANE_UI_URL=(\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`orvane exited with ${code} before printing its URL; stderr: ${stderr}`));
    });
  });
  const parsed = new URL(url);
  const program = {
    url,
    origin: parsed.origin,
    token: parsed.searchParams.get('token'),
    dataDir,
    async api(route, options = {}) {
      const headers = { Authorization: 'Bearer ' + program.token };
      let body;
      if (options.body !== undefined) {
        body = JSON.stringify(options.body);
        headers['Content-Type'] = 'application/json';
      }
      const res = await fetch(program.origin + route, { method: options.method || 'GET', headers, body });
      const text = await res.text();
      if (!res.ok) throw new Error(`${route}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
      fs.rmSync(runtimeDir, { recursive: true, force: true });
    },
  };
  return program;
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const userDataDir = tempDir('orvane-web-chromium-');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1100, height: 760 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its script: records every toast text, counts and
// keeps the event sources (so a test can also hand the page an event), and
// notes when the first render is done.
function instrument() {
  window.__orvane = { toasts: [], events: {}, streams: [], readyAt: 0 };
  const Native = window.EventSource;
  const types = ['state', 'levels', 'permissions', 'model_progress', 'version_status', 'history_added', 'config_updated'];
  window.EventSource = class extends Native {
    constructor(...args) {
      super(...args);
      window.__orvane.streams.push(this);
      for (const type of types) {
        this.addEventListener(type, () => {
          window.__orvane.events[type] = (window.__orvane.events[type] || 0) + 1;
        });
      }
    }
  };
  window.__orvane.emit = (type, data) => {
    for (const stream of window.__orvane.streams) {
      stream.dispatchEvent(new MessageEvent(type, { data: JSON.stringify(data) }));
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    const toast = document.getElementById('toast');
    new MutationObserver(() => {
      if (!toast.hidden && toast.textContent) window.__orvane.toasts.push(toast.textContent);
    }).observe(toast, { childList: true, characterData: true, subtree: true, attributes: true });
    new MutationObserver((_, observer) => {
      if (document.body.dataset.ready === '1') {
        window.__orvane.readyAt = performance.now();
        observer.disconnect();
      }
    }).observe(document.body, { attributes: true, attributeFilter: ['data-ready'] });
  });
}

// Opens the dashboard in a new tab and waits for its first render.
export async function openDashboard(browser, program, options = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !options.allowConsoleErrors) problems.push('console error: ' + msg.text());
  });
  await page.emulateMedia({ colorScheme: options.scheme || 'light', reducedMotion: 'reduce' });
  if (options.viewport) await page.setViewportSize(options.viewport);
  await page.addInitScript(instrument);
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(options.url || program.url);
  if (options.waitReady !== false) await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  page.problems = problems;
  return page;
}

export async function waitForToast(page, text) {
  await page.waitForFunction((t) => window.__orvane.toasts.includes(t), text, { timeout: 10000 });
}

export async function toasts(page) {
  return page.evaluate(() => window.__orvane.toasts.slice());
}

export async function eventCount(page, type) {
  return page.evaluate((t) => window.__orvane.events[t] || 0, type);
}

export async function openTab(page, tab) {
  await page.click(`.nav-btn[data-tab="${tab}"]`);
  await page.waitForSelector(`#tab-${tab}.active`);
}

let axeSource = '';

// Serious and critical accessibility problems of what is on screen now.
export async function seriousAxeViolations(page) {
  if (!axeSource) axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      targets: v.nodes.map((n) => n.target.join(' ')).slice(0, 5),
    }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

export function historyEntry(id, text, extra = {}) {
  return {
    id,
    created_at: '2025-05-02T10:15:00Z',
    text,
    engine: 'local',
    model: 'ggml-base.en.bin',
    mode: 'clean',
    audio_ms: 3000,
    latency_ms: 300,
    words: text.split(/\s+/).filter(Boolean).length,
    injected: true,
    ...extra,
  };
}
