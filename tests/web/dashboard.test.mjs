// Browser tests of the dashboard: the real program in --headless-ui mode on a
// private data folder, driven through Debian's chromium.
//
//   ORVANE_BIN=build/src/main/orvane node --test tests/web/dashboard.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  MODEL_SIZES,
  eventCount,
  historyEntry,
  launchBrowser,
  openDashboard,
  openTab,
  screenshotDir,
  seriousAxeViolations,
  skipReason,
  sparseFile,
  startHelperServer,
  startProgram,
  tempDir,
  toasts,
  waitForToast,
} from './harness.mjs';

const skip = skipReason();
if (skip) console.log('# dashboard tests skipped: ' + skip);

// Settings that keep the one-time update question out of the way.
const ANSWERED = { update_check_prompted: true, auto_check_updates: false };

const HISTORY = [
  historyEntry('e3', 'Send the quarterly report to Dana before Friday.', { app_name: 'Slack', latency_ms: 320 }),
  historyEntry('e2', 'Buy oat milk and <b>eggs</b> & bread.', { model: 'ggml-small.en.bin', latency_ms: 0 }),
  historyEntry('e1', 'The meeting moved to Thursday afternoon.', { app_name: 'Mail' }),
];

// The two sides of each dictionary or snippet row, as shown.
function entryTexts(page, list) {
  return page.$$eval(list + ' .entry-text', (rows) => rows.map((row) =>
    [row.querySelector('.entry-from').textContent, row.lastElementChild.textContent]));
}

describe('dashboard', { concurrency: false }, () => {
  if (skip) {
    it('runs the browser tests', { skip }, () => {});
    return;
  }
  let helper;
  let browser;
  const running = [];
  const folders = [];

  before(async () => {
    helper = await startHelperServer();
    browser = await launchBrowser();
  });

  after(async () => {
    await Promise.all(running.map((p) => p.stop()));
    if (browser) await browser.close();
    if (helper) await helper.close();
    for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function program(seed) {
    const p = await startProgram(helper, seed);
    running.push(p);
    return p;
  }

  async function finish(page, p) {
    const problems = page.problems.slice();
    await page.close();
    running.splice(running.indexOf(p), 1);
    await p.stop();
    assert.deepEqual(problems, [], 'the page reported errors');
  }

  it('stays empty without a token: the bootstrap answers 401', async () => {
    const p = await program({ settings: ANSWERED, history: HISTORY });
    let bootAnswer;
    const logged = [];
    const page = await openDashboard(browser, p, {
      url: p.origin + '/',
      waitReady: false,
      allowConsoleErrors: true,
      beforeLoad: async (pg) => {
        pg.on('console', (msg) => logged.push(msg.text()));
        bootAnswer = pg.waitForResponse((r) => r.url().endsWith('/api/bootstrap'));
        // The document itself needs the token; only the page's own requests go without.
        await pg.route(p.origin + '/', (route) =>
          route.continue({ headers: { ...route.request().headers(), authorization: 'Bearer ' + p.token } }));
      },
    });
    const boot = await bootAnswer;
    assert.equal(boot.status(), 401);
    // The failed start is logged; nothing is rendered.
    for (let i = 0; i < 100 && !logged.some((line) => line.startsWith('Orvane init error:')); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(await page.getAttribute('body', 'data-ready'), null);
    assert.equal(await page.$eval('#recent-list', (el) => el.children.length), 0);
    assert.equal(await page.textContent('#kpi-words'), '');
    assert.equal(await page.$eval('#app-shell', (el) => el.inert), true);
    assert.ok(logged.some((line) => line.startsWith('Orvane init error:')), 'logged: ' + logged.join('\n'));
    await page.close();
    running.splice(running.indexOf(p), 1);
    await p.stop();
  });

  it('takes the token out of its address, and comes back after a reload', async () => {
    const p = await program({ settings: ANSWERED, history: HISTORY });
    const page = await openDashboard(browser, p);
    // The address bar (and with it the tab's history entry) no longer holds the token.
    assert.equal(page.url(), p.origin + '/');
    await page.waitForFunction(() => (window.__orvane.events.state || 0) > 0);

    await page.reload();
    await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
    assert.equal(page.url(), p.origin + '/');
    // The reloaded page talks to the API and follows the event stream as before.
    await page.waitForFunction(() => (window.__orvane.events.state || 0) > 0);
    assert.equal(await page.$eval('#recent-list', (el) => el.children.length > 0), true);
    // The page's cookie is out of the script's reach.
    assert.equal(await page.evaluate(() => document.cookie), '');
    await finish(page, p);
  });

  it('renders the first view from the bootstrap', async () => {
    const extra = tempDir('orvane-web-shared-');
    folders.push(extra);
    sparseFile(path.join(extra, 'whisper-base.bin'), MODEL_SIZES['ggml-base.bin'], 'lmgg');
    const partial = Math.ceil(MODEL_SIZES['ggml-small.en.bin'] / 5);
    const p = await program({
      settings: {
        ...ANSWERED,
        trigger_key: 'ctrl_right',
        local_model_id: 'ggml-tiny.en.bin',
        onboarding_completed: true,
        dictionary: [{ id: '1', spoken: 'orvane', written: 'Orvane', case_sensitive: false }],
      },
      history: HISTORY,
      models: { 'ggml-tiny.en.bin': MODEL_SIZES['ggml-tiny.en.bin'] },
      env: { ORVANE_MODELS_DIRS: extra },
    });
    sparseFile(path.join(p.dataDir, 'models', 'ggml-small.en.bin.part'), partial);
    const page = await openDashboard(browser, p);
    const readyAt = await page.evaluate(() => window.__orvane.readyAt);
    console.log(`# first render: ${readyAt.toFixed(1)} ms after navigation start`);

    const boot = await p.api('/api/bootstrap');
    assert.equal(await page.textContent('#pill-trigger'), 'Hold Right Ctrl');
    assert.equal(await page.textContent('#try-key-hint'), 'Right Ctrl');
    assert.equal(await page.textContent('#sidebar-status-meta'), 'Hold Right Ctrl · tiny.en');
    assert.equal(await page.textContent('#nav-models-label'), 'Models');
    assert.equal(await page.textContent('#kpi-sessions'), '3');
    assert.equal(await page.textContent('#kpi-words'), boot.stats.total_words.toLocaleString('en-US'));
    assert.equal(await page.textContent('#kpi-latency'), boot.stats.avg_latency_ms + ' ms');
    assert.equal(await page.$$eval('#recent-list .history-item', (els) => els.length), 3);
    assert.equal(await page.$$eval('#recent-list [data-action="delete"]', (els) => els.length), 0);
    assert.match(await page.textContent('#recent-list'), /Slack · 8 words · 320 ms/);
    assert.equal(await page.textContent('#about-version'), 'v' + boot.version);
    assert.equal(await page.textContent('#copyright-label'), boot.copyright);
    assert.equal(await page.isVisible('#setup-card'), false);
    // The text of a history entry is shown as text, never as markup.
    assert.equal(await page.$$eval('#recent-list b', (els) => els.length), 0);

    await openTab(page, 'models');
    assert.equal(await page.textContent('#page-title'), 'Models & Engine');
    const card = (id) => page.locator('.model-card', { has: page.locator('.model-name', { hasText: id }) });
    assert.equal(await card('Tiny (English)').locator('.badge').textContent(), 'Active');
    assert.equal(await card('Tiny (English)').getAttribute('class'), 'model-card active');
    assert.equal(await card('Small (English)').locator('.badge').textContent(), 'Paused · 20%');
    assert.match(await card('Small (English)').textContent(), /Resume \(93 MB \/ 465 MB\)/);
    assert.equal(await card('Small (English)').locator('button', { hasText: 'Discard' }).count(), 1);
    const shared = card('Base (Multilingual)');
    assert.equal(await shared.locator('.badge').textContent(), 'Shared: ' + path.basename(extra));
    assert.match(await shared.textContent(), new RegExp('Reusing: ' + extra.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal(await shared.locator('button', { hasText: 'Use Model' }).count(), 1);
    assert.equal(await shared.locator('button', { hasText: 'Delete' }).count(), 0);
    assert.equal(await card('Base (English)').locator('.badge').textContent(), 'Recommended');
    assert.equal(await card('Base (English)').locator('button').textContent(), 'Download (141 MB)');
    assert.equal(await page.isVisible('#experimental-engine-card'), false);
    assert.equal(await page.isVisible('#experimental-shared-dirs-box'), false);

    await openTab(page, 'dictionary');
    assert.deepEqual(await entryTexts(page, '#dict-list'), [['orvane', 'Orvane']]);
    assert.equal(await page.textContent('#snippet-list'), 'No voice snippets yet.');
    await finish(page, p);
  });

  it('sends two quick changes as two ordered saves and keeps only the last answer', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p);
    await openTab(page, 'settings');

    const startEvents = await eventCount(page, 'config_updated');
    const bodies = [];
    const held = [];
    await page.route('**/api/settings', async (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      bodies.push(JSON.parse(route.request().postData()));
      held.push(route);
    });
    await page.click('#set-double-tap');
    await page.click('#set-sound-effects');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    // The second save waits for the first one.
    assert.equal(bodies.length, 1);
    assert.equal(bodies[0].double_tap_hands_free, false);
    assert.equal(bodies[0].sound_effects, true);
    assert.equal(await page.isChecked('#set-sound-effects'), false);

    // First answer, altered: were it applied, the page would turn dark.
    const first = await held[0].fetch();
    await held[0].fulfill({ response: first, json: { ...(await first.json()), theme: 'dark', sound_effects: true } });
    while (bodies.length < 2) await new Promise((r) => setTimeout(r, 20));
    assert.equal(bodies[1].double_tap_hands_free, false);
    assert.equal(bodies[1].sound_effects, false);
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    assert.equal(await page.isChecked('#set-sound-effects'), false);

    // Last answer, altered after the program has announced the real record:
    // the page takes the answer.
    // Each save is announced once; wait for both announcements.
    const second = await held[1].fetch();
    await page.waitForFunction((n) => (window.__orvane.events.config_updated || 0) >= n, startEvents + 2);
    await held[1].fulfill({ response: second, json: { ...(await second.json()), hud_position: 'top' } });
    await page.waitForFunction(() => document.getElementById('set-hud-pos').value === 'top');
    assert.equal(await page.isChecked('#set-sound-effects'), false);
    assert.equal(await page.isChecked('#set-double-tap'), false);
    await waitForToast(page, 'Settings saved');

    const stored = await p.api('/api/settings');
    assert.equal(stored.double_tap_hands_free, false);
    assert.equal(stored.sound_effects, false);
    await finish(page, p);
  });

  it('shows and saves the Words While Speaking switch', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true, hud_live_words: false } });
    const page = await openDashboard(browser, p);
    await openTab(page, 'settings');
    assert.equal(await page.isChecked('#set-hud-live-words'), false);
    assert.equal(await page.textContent('label[for="set-hud-live-words"]'), 'Words While Speaking');
    // Each click saves once; the program announces each save.
    for (const want of [true, false]) {
      const seen = await eventCount(page, 'config_updated');
      await page.click('#set-hud-live-words');
      await page.waitForFunction((n) => (window.__orvane.events.config_updated || 0) > n, seen);
      assert.equal((await p.api('/api/settings')).hud_live_words, want);
      assert.equal(await page.isChecked('#set-hud-live-words'), want);
    }
    await waitForToast(page, 'Settings saved');
    await finish(page, p);
  });

  it('ignores config_updated while a save is pending', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p);
    await openTab(page, 'settings');
    let heldRoute;
    await page.route('**/api/settings', (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      heldRoute = route;
    });
    await page.selectOption('#set-trigger-key', 'ctrl_left');
    while (!heldRoute) await new Promise((r) => setTimeout(r, 20));

    // Another client changes the settings meanwhile.
    const seen = await eventCount(page, 'config_updated');
    const current = await p.api('/api/settings');
    await p.api('/api/settings', { method: 'PUT', body: { ...current, hud_position: 'hidden', remove_fillers: false } });
    await page.waitForFunction((n) => (window.__orvane.events.config_updated || 0) > n, seen);
    assert.equal(await page.inputValue('#set-hud-pos'), 'bottom');
    assert.equal(await page.isChecked('#set-remove-fillers'), true);
    assert.equal(await page.inputValue('#set-trigger-key'), 'ctrl_left');
    assert.equal(await page.textContent('#pill-trigger'), 'Hold Left Ctrl');

    await heldRoute.continue();
    await waitForToast(page, 'Settings saved');
    // The page's save carried its whole record, so its view is what is stored now.
    const stored = await p.api('/api/settings');
    assert.equal(stored.trigger_key, 'ctrl_left');
    assert.equal(stored.hud_position, 'bottom');
    await finish(page, p);
  });

  it('Detect Ollama leaves what it found on screen after saving the model', async () => {
    const ollama = http.createServer((req, res) => {
      res.writeHead(req.url === '/api/tags' ? 200 : 404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ models: [{ name: 'llama3:8b' }, { name: 'qwen2:1.5b' }] }));
    });
    await new Promise((resolve) => ollama.listen(0, '127.0.0.1', resolve));
    const endpoint = `http://127.0.0.1:${ollama.address().port}/v1/chat/completions`;
    try {
      const p = await program({
        settings: {
          ...ANSWERED, onboarding_completed: true, experimental_features: true, ai_endpoint: endpoint, ai_model: '',
        },
      });
      const page = await openDashboard(browser, p);
      await openTab(page, 'settings');
      await page.click('#detect-ollama-btn');

      const found = 'Found 2 Ollama model(s): llama3:8b';
      await waitForToast(page, found);
      await waitForToast(page, 'Settings saved');
      assert.equal((await p.api('/api/settings')).ai_model, 'llama3:8b');
      assert.equal(await page.inputValue('#set-ai-model'), 'llama3:8b');
      assert.deepEqual(await page.$$eval('#ollama-models-list option', (os) => os.map((o) => o.value)),
        ['llama3:8b', 'qwen2:1.5b']);
      // What was found is the message that stays.
      assert.equal((await toasts(page)).at(-1), found);
      assert.equal(await page.isVisible('#toast'), true);
      assert.equal(await page.textContent('#toast'), found);
      await finish(page, p);
    } finally {
      ollama.closeAllConnections();
      await new Promise((resolve) => ollama.close(resolve));
    }
  });

  it('searches, copies, deletes, exports and clears the history', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true }, history: HISTORY });
    const page = await openDashboard(browser, p);
    await page.click('#view-all-history-btn');
    await page.waitForSelector('#tab-history.active');
    assert.equal(await page.textContent('#page-title'), 'History');
    const items = () => page.$$eval('#history-list .history-text', (els) => els.map((e) => e.textContent));
    assert.equal((await items()).length, 3);

    await page.fill('#history-search', '  SLACK ');
    assert.deepEqual(await items(), [HISTORY[0].text]);
    await page.fill('#history-search', 'small.en');
    assert.deepEqual(await items(), [HISTORY[1].text]);
    await page.fill('#history-search', 'nothing like this');
    assert.equal(await page.textContent('#history-list'), 'No dictations match your search.');
    await page.fill('#history-search', '');
    assert.equal((await items()).length, 3);

    const copy = page.waitForRequest((r) => r.url().endsWith('/api/history/copy'));
    await page.click('#history-list [data-action="copy"][data-id="e2"]');
    assert.deepEqual(JSON.parse((await copy).postData()), { text: HISTORY[1].text });
    await waitForToast(page, 'Copied to clipboard');

    await page.click('#history-list [data-action="delete"][data-id="e2"]');
    await page.waitForFunction(() => document.querySelectorAll('#history-list .history-item').length === 2);
    assert.equal(await page.textContent('#kpi-sessions'), '2');
    assert.deepEqual((await p.api('/api/history')).entries.map((e) => e.id), ['e3', 'e1']);

    await page.click('#export-md-btn');
    await page.waitForFunction(() => window.__orvane.toasts.some((t) => /^Exported orvane-history-\d{8}-\d{6}\.md$/.test(t)));
    await page.click('#export-json-btn');
    await page.waitForFunction(() => window.__orvane.toasts.some((t) => /^Exported orvane-history-\d{8}-\d{6}\.json$/.test(t)));
    const exported = fs.readdirSync(path.join(p.dataDir, 'exports')).sort();
    assert.equal(exported.length, 2);
    const json = exported.find((f) => f.endsWith('.json'));
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(p.dataDir, 'exports', json), 'utf8')).map((e) => e.id), ['e3', 'e1']);

    await page.click('#clear-history-btn');
    await waitForToast(page, 'History cleared');
    assert.equal(await page.textContent('#history-list'), 'No dictations recorded yet. Hold Ctrl and say something.');
    assert.equal(await page.textContent('#kpi-sessions'), '0');
    assert.equal((await p.api('/api/history')).entries.length, 0);
    await finish(page, p);
  });

  it('adds and removes dictionary terms and snippets', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p);
    await openTab(page, 'dictionary');
    assert.equal(await page.textContent('#dict-list'), 'No custom terms yet.');

    await page.fill('#dict-written', '  <b>Kubernetes</b> ');
    await page.click('#dict-form button[type="submit"]');
    await page.waitForFunction(() => document.querySelectorAll('#dict-list .entry-item').length === 1);
    assert.deepEqual(await entryTexts(page, '#dict-list'), [['<b>Kubernetes</b>', '<b>Kubernetes</b>']]);
    assert.equal(await page.$$eval('#dict-list b', (els) => els.length), 0);
    assert.equal(await page.inputValue('#dict-written'), '');

    await page.fill('#dict-spoken', 'post gress');
    await page.fill('#dict-written', 'Postgres');
    await page.press('#dict-written', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#dict-list .entry-item').length === 2);

    await page.fill('#snippet-trigger', 'my address');
    await page.fill('#snippet-expansion', '12 Example Street');
    await page.click('#snippet-form button[type="submit"]');
    await page.waitForFunction(() => document.querySelectorAll('#snippet-list .entry-item').length === 1);
    assert.deepEqual(await entryTexts(page, '#snippet-list'), [['"my address"', '12 Example Street']]);

    // A snippet needs both fields.
    await page.fill('#snippet-trigger', 'only a trigger');
    await page.click('#snippet-form button[type="submit"]');
    assert.equal(await page.$$eval('#snippet-list .entry-item', (els) => els.length), 1);

    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    let stored = await p.api('/api/settings');
    for (let i = 0; i < 50 && (stored.dictionary.length < 2 || stored.snippets.length < 1); i++) {
      await new Promise((r) => setTimeout(r, 100));
      stored = await p.api('/api/settings');
    }
    assert.equal(stored.dictionary.length, 2);
    assert.equal(stored.dictionary[0].spoken, '<b>Kubernetes</b>');
    assert.equal(stored.dictionary[0].written, '<b>Kubernetes</b>');
    assert.equal(stored.dictionary[0].case_sensitive, false);
    assert.match(stored.dictionary[0].id, /^\d+$/);
    assert.notEqual(stored.dictionary[0].id, stored.dictionary[1].id);
    assert.deepEqual({ ...stored.snippets[0], id: 'x' }, { id: 'x', trigger: 'my address', expansion: '12 Example Street' });

    await page.click('#dict-list [data-action="remove"][data-index="0"]');
    await page.waitForFunction(() => document.querySelectorAll('#dict-list .entry-item').length === 1);
    await page.click('#snippet-list [data-action="remove"]');
    await page.waitForFunction(() => document.getElementById('snippet-list').textContent === 'No voice snippets yet.');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    for (let i = 0; i < 50; i++) {
      stored = await p.api('/api/settings');
      if (stored.dictionary.length === 1 && stored.snippets.length === 0) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(stored.dictionary.map((d) => d.written), ['Postgres']);
    assert.equal(stored.snippets.length, 0);
    await finish(page, p);
  });

  it('switches the engine and names the page "Models & Engine"', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p);
    assert.equal(await page.textContent('#nav-models-label'), 'Models');
    assert.match(await page.textContent('#pill-engine'), /^Local · /);

    await openTab(page, 'settings');
    await page.click('#set-experimental-features');
    assert.equal(await page.textContent('#nav-models-label'), 'Models & Engine');
    assert.equal(await page.isVisible('#experimental-ai-polish-box'), true);
    assert.equal(await page.$eval('#opt-cleanup-ai-polish', (o) => o.disabled), false);

    await openTab(page, 'models');
    assert.equal(await page.isVisible('#experimental-engine-card'), true);
    assert.equal(await page.isVisible('#cloud-config-box'), false);
    assert.equal(await page.isVisible('#rescan-models-btn'), true);
    const put = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'PUT' &&
      JSON.parse(r.postData()).engine === 'groq');
    await page.click('#engine-selector [data-engine="groq"]');
    const body = JSON.parse((await put).postData());
    assert.equal(body.cloud_model, 'whisper-large-v3-turbo');
    assert.match(body.cloud_endpoint, /^https:\/\/[^/]+\/openai\/v1\/audio\/transcriptions$/);
    await page.waitForSelector('#cloud-config-box', { state: 'visible' });
    assert.equal(await page.getAttribute('#engine-selector [data-engine="groq"]', 'aria-pressed'), 'true');
    await page.waitForFunction(() => document.getElementById('pill-engine').textContent === 'GROQ · whisper-large-v3-turbo');
    assert.equal(await page.textContent('#cloud-key-status'), '(Not set)');

    await page.click('#save-cloud-key-btn');
    await waitForToast(page, 'Enter an API key first');
    await page.fill('#cloud-api-key', '  sk-test-123  ');
    await page.click('#save-cloud-key-btn');
    // With a data folder of its own the program keeps keys in its private file, and says so.
    await waitForToast(page, 'API key saved in the private file ' + path.join(p.dataDir, 'secrets.json'));
    assert.equal(await page.textContent('#cloud-key-status'), '(Saved in private file)');
    assert.equal(await page.inputValue('#cloud-api-key'), '');
    await page.click('#clear-cloud-key-btn');
    await waitForToast(page, 'API key removed');
    assert.equal(await page.textContent('#cloud-key-status'), '(Not set)');

    await page.click('#engine-selector [data-engine="openai"]');
    await page.waitForFunction(() => document.getElementById('pill-engine').textContent === 'OPENAI · whisper-1');
    assert.equal(await page.inputValue('#cloud-model'), 'whisper-1');

    // With experimental features off, a cloud engine keeps the engine card.
    await openTab(page, 'settings');
    await page.click('#set-experimental-features');
    assert.equal(await page.textContent('#nav-models-label'), 'Models & Engine');
    await openTab(page, 'models');
    await page.click('#engine-selector [data-engine="local"]');
    await page.waitForFunction(() => document.getElementById('nav-models-label').textContent === 'Models');
    assert.equal(await page.isVisible('#experimental-engine-card'), false);
    await page.waitForFunction(() => document.getElementById('pill-engine').textContent.startsWith('Local · '));
    const stored = await p.api('/api/settings');
    assert.equal(stored.engine, 'local');
    assert.equal(stored.cloud_model, 'whisper-1');
    await finish(page, p);
  });

  it('downloads a model, pauses, resumes and discards it', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p);
    await openTab(page, 'models');
    const card = page.locator('.model-card', { has: page.locator('.model-name', { hasText: 'Tiny (English)' }) });
    await card.locator('button', { hasText: 'Download (74 MB)' }).click();
    await waitForToast(page, 'Downloading verified model…');
    await card.locator('.badge', { hasText: /^Downloading · \d+%$/ }).waitFor();
    await card.locator('[role="progressbar"]').waitFor();
    // Some bytes must have landed for the download to be resumable.
    for (let i = 0; i < 200; i++) {
      const row = (await p.api('/api/models')).find((m) => m.spec.id === 'ggml-tiny.en.bin');
      if (row.downloaded > 0) break;
      await new Promise((r) => setTimeout(r, 50));
    }

    await card.locator('button', { hasText: /^Cancel \(\d+%\)$/ }).click();
    await waitForToast(page, 'Download paused (progress kept)');
    await card.locator('.badge', { hasText: /^Paused · \d+%$/ }).waitFor();
    // The pause is reported once the transfer has ended, so the kept part is final.
    const partial = path.join(p.dataDir, 'models', 'ggml-tiny.en.bin.part');
    const kept = fs.statSync(partial).size;
    assert.ok(kept > 0);
    const requestsBefore = helper.modelRequests.length;
    await card.locator('button', { hasText: /^Resume \(\d+ MB \/ 74 MB\)$/ }).click();
    await card.locator('.badge', { hasText: /^Downloading · \d+%$/ }).waitFor();
    // The card shows the download as soon as it is queued; its request may reach the
    // model host a little later.
    for (let i = 0; i < 200 && helper.modelRequests.length === requestsBefore; i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(helper.modelRequests.slice(requestsBefore).map((r) => r.range), [`bytes=${kept}-`]);
    await card.locator('button', { hasText: /^Cancel/ }).click();
    await card.locator('button', { hasText: 'Discard' }).click();
    await waitForToast(page, 'Partial download discarded');
    await card.locator('button', { hasText: 'Download (74 MB)' }).waitFor();
    assert.equal(fs.existsSync(partial), false);
    await finish(page, p);
  });

  it('reports a finished download whose SHA-256 does not match and drops it', async () => {
    // The helper serves zero bytes of the model's full size.
    const zeros = Buffer.alloc(1 << 20, 0);
    const hash = crypto.createHash('sha256');
    for (let left = MODEL_SIZES['ggml-tiny.en.bin']; left > 0; left -= zeros.length) {
      hash.update(zeros.subarray(0, Math.min(left, zeros.length)));
    }
    const got = hash.digest('hex');
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p);
    await openTab(page, 'models');
    const card = page.locator('.model-card', { has: page.locator('.model-name', { hasText: 'Tiny (English)' }) });
    const requestsBefore = helper.modelRequests.length;
    helper.fastModels = true;
    try {
      await card.locator('button', { hasText: 'Download (74 MB)' }).click();
      await page.waitForFunction(() => window.__orvane.toasts.some((t) => t.startsWith('Download paused: ')), null, { timeout: 60000 });
    } finally {
      helper.fastModels = false;
    }
    const shown = (await toasts(page)).filter((t) => t.startsWith('Download paused: '));
    assert.equal(shown.length, 1);
    assert.match(shown[0], /^Download paused: SHA-256 mismatch: got [0-9a-f]{64} want 921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f$/);
    assert.equal(shown[0], `Download paused: SHA-256 mismatch: got ${got} want 921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f`);
    // A fresh download fails at once: one request, no retry, nothing kept or installed.
    assert.deepEqual(helper.modelRequests.slice(requestsBefore).map((r) => r.range), ['']);
    assert.equal(fs.existsSync(path.join(p.dataDir, 'models', 'ggml-tiny.en.bin.part')), false);
    assert.equal(fs.existsSync(path.join(p.dataDir, 'models', 'ggml-tiny.en.bin')), false);
    // The reason stays on the card, in plain words, with a way to try again.
    await card.locator('.model-failure', { hasText: 'The file did not match its published checksum and was removed' }).waitFor();
    assert.equal(await card.locator('.badge').textContent(), 'Download failed');
    assert.deepEqual(await card.locator('button').allTextContents(), ['Retry']);
    await card.locator('button', { hasText: 'Retry' }).click();
    await card.locator('.badge', { hasText: /^Downloading · \d+%$/ }).waitFor();
    assert.equal(await card.locator('.model-failure').count(), 0);
    await card.locator('button', { hasText: /^Cancel/ }).click();
    await card.locator('.badge', { hasText: /^Paused · \d+%$/ }).waitFor();
    assert.equal(await card.locator('.model-failure').count(), 0);
    await finish(page, p);
  });

  it('shows the desktop session\'s facts on the settings page, and no card without a desktop', async () => {
    const p = await program({ settings: ANSWERED });
    const page = await openDashboard(browser, p);
    const read = () => page.evaluate(() => {
      const card = document.getElementById('session-card');
      return card.hidden ? null : [...card.querySelectorAll('dt, dd')].map((el) => el.textContent);
    });
    // The program runs headless here: nothing to say about a session.
    assert.equal(await read(), null);
    const session = {
      session: 'Wayland (sway)', trigger: 'bind keys', insertion: 'virtual keyboard',
      clipboard: 'data control', hud: 'none',
    };
    const seen = await page.evaluate(async ({ session, token }) => {
      const boot = await (await fetch('/api/bootstrap', { headers: { Authorization: 'Bearer ' + token } })).json();
      window.__orvane.emit('state', { ...boot.state, session });
      const card = document.getElementById('session-card');
      return card.hidden ? null : [...card.querySelectorAll('dt, dd')].map((el) => el.textContent);
    }, { session, token: p.token });
    assert.deepEqual(seen, ['Session', 'Wayland (sway)', 'Trigger', 'bind keys', 'Insertion', 'virtual keyboard',
      'Clipboard', 'data control', 'HUD', 'none']);
    await finish(page, p);
  });

  it('shows the desktop\'s shortcut as the trigger, and asks the program to change it', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    // The refusal's 409 is logged by the browser.
    const page = await openDashboard(browser, p, { allowConsoleErrors: true });
    await openTab(page, 'settings');
    // Headless, as on X11 and wlroots compositors: the trigger is no desktop shortcut.
    assert.equal(await page.isVisible('#trigger-shortcut-row'), false);
    const emit = (session) => page.evaluate(async ({ session, token }) => {
      const boot = await (await fetch('/api/bootstrap', { headers: { Authorization: 'Bearer ' + token } })).json();
      window.__orvane.emit('state', { ...boot.state, session: { ...boot.state.session, ...session } });
    }, { session, token: p.token });
    await emit({ session: 'Wayland (GNOME)', kind: 'gnome', desktop_shortcut: true, trigger_description: '' });
    assert.equal(await page.isVisible('#trigger-shortcut-row'), true);
    assert.equal(await page.textContent('#trigger-shortcut-value'), 'not assigned yet');
    await emit({ kind: 'gnome', desktop_shortcut: true, trigger_description: 'Press <Control><Alt>space' });
    assert.equal(await page.textContent('#trigger-shortcut-value'), 'Press <Control><Alt>space');
    await page.locator('#trigger-shortcut-row').screenshot({ path: path.join(screenshotDir, 'settings-desktop-shortcut.png') });
    assert.equal(await page.textContent('#trigger-shortcut-note'),
      'A lone modifier such as Right Ctrl cannot be a desktop shortcut, so the Trigger Key above does not apply ' +
      'here. Orvane offers Ctrl+Alt+Space; any key held with Ctrl, Alt or Super works.');
    // The button reaches the program, which has no desktop here and says so.
    await page.click('#trigger-shortcut-btn');
    await waitForToast(page, 'the trigger is not a desktop shortcut in this session');
    // Still the shortcut the page was last told.
    assert.equal(await page.textContent('#trigger-shortcut-value'), 'Press <Control><Alt>space');
    await finish(page, p);
  });

  it('says on the setup card what accessibility means in this session, and which consent is missing', async () => {
    const p = await program({ settings: ANSWERED });
    const page = await openDashboard(browser, p);
    const defaultWords = await page.textContent('#perm-ax-desc');
    assert.match(defaultWords, /^Needed to see the trigger key and to insert text\./);
    const read = (session) => page.evaluate(async ({ session, token }) => {
      const boot = await (await fetch('/api/bootstrap', { headers: { Authorization: 'Bearer ' + token } })).json();
      window.__orvane.emit('state', { ...boot.state, session });
      const consent = document.getElementById('perm-ax-consent');
      return {
        words: document.getElementById('perm-ax-desc').textContent,
        consent: consent.hidden ? null : consent.textContent,
        button: document.getElementById('grant-ax-btn').textContent,
      };
    }, { session, token: p.token });
    const copied = 'Until it is allowed, each dictation is left on the clipboard ("Copied" on the HUD), ready to ' +
      'paste with Ctrl+V.';
    const cases = [
      { kind: 'x11', consent: '', words: /^On X11 there is no permission to switch on: .*XTest/, note: null,
        button: 'Open Accessibility' },
      { kind: 'wlroots', consent: '', words: /^Wayland has no accessibility permission to switch on\. On sway, .*orvane --print-bindings prints them\.$/,
        note: null, button: 'Open Accessibility' },
      { kind: 'xwayland', consent: '', words: /X11 applications \(XWayland\) only\.$/, note: null,
        button: 'Open Accessibility' },
      { kind: 'gnome', consent: 'not_asked',
        words: /"Remote Desktop" is for inserting text: switch on "Allow Remote Interaction" \(it starts off, and Share stays disabled until it is on\), then choose Share\.$/,
        note: 'Inserting text is not allowed yet: answer the desktop\'s remote-control dialog, which comes up ' +
          'when Orvane starts for the first time. ' + copied,
        button: 'Open Accessibility' },
      { kind: 'gnome', consent: 'granted', words: /^Wayland has no accessibility permission/, note: null,
        button: 'Open Accessibility' },
      { kind: 'kde', consent: 'refused', words: /"Remote control requested": tick "Allow restoring on future sessions"/,
        note: 'The desktop\'s remote-control dialog was declined, so Orvane cannot paste or type. ' + copied +
          ' To allow it later, choose "Ask Again" and accept the dialog.',
        button: 'Ask Again' },
      { kind: 'kde', consent: 'withdrawn', words: /^Wayland has no accessibility permission/,
        note: 'Permission to insert text was taken back (the desktop ended the remote session, or forgot the ' +
          'answer). ' + copied + ' To allow it again, choose "Ask Again" and accept the dialog.',
        button: 'Ask Again' },
    ];
    for (const c of cases) {
      const seen = await read({ session: 'a session', kind: c.kind, consent: c.consent });
      assert.match(seen.words, c.words, c.kind + ' ' + c.consent);
      assert.equal(seen.consent, c.note, c.kind + ' ' + c.consent);
      assert.equal(seen.button, c.button, c.kind + ' ' + c.consent);
    }
    await read({ session: 'Wayland (GNOME)', kind: 'gnome', consent: 'refused' });
    await page.locator('#setup-card').screenshot({ path: path.join(screenshotDir, 'setup-gnome-refused.png') });
    // Without a session the page's own words come back.
    assert.deepEqual(await read({}), { words: defaultWords, consent: null, button: 'Open Accessibility' });
    await finish(page, p);
  });

  it('keeps a failed first-run download in view on the setup card and the model card', async () => {
    helper.modelStatus = 403;
    let p;
    try {
      // The first-run download starts by itself and is refused by the model host.
      p = await program({
        settings: { ...ANSWERED, local_model_id: 'ggml-tiny.en.bin' },
        env: { ORVANE_NO_AUTO_DOWNLOAD: '' },
      });
      for (let i = 0; i < 200; i++) {
        const row = (await p.api('/api/models')).find((m) => m.spec.id === 'ggml-tiny.en.bin');
        if (row.failure) break;
        await new Promise((r) => setTimeout(r, 50));
      }
    } finally {
      helper.modelStatus = 0;
    }
    const reason = 'The model host refused the download (HTTP 403)';
    const page = await openDashboard(browser, p);
    assert.equal(await page.textContent('#setup-model-badge'), 'Failed');
    assert.equal(await page.textContent('#setup-model-desc'), reason);
    assert.deepEqual(await page.locator('#setup-model-actions button').allTextContents(), ['Retry', 'Switch / Cloud']);

    await openTab(page, 'models');
    const card = page.locator('.model-card', { has: page.locator('.model-name', { hasText: 'Tiny (English)' }) });
    assert.equal(await card.locator('.model-failure').textContent(), reason);
    assert.deepEqual(await card.locator('button').allTextContents(), ['Retry']);

    // Retrying from the setup card clears the reason on both while the download runs.
    await openTab(page, 'home');
    await page.click('#setup-model-actions button:text-is("Retry")');
    await page.waitForFunction(() => /^\d+%$/.test(document.getElementById('setup-model-badge').textContent));
    assert.match(await page.textContent('#setup-model-desc'), /^Downloading /);
    await openTab(page, 'models');
    await card.locator('.badge', { hasText: /^Downloading · \d+%$/ }).waitFor();
    assert.equal(await card.locator('.model-failure').count(), 0);
    await card.locator('button', { hasText: /^Cancel/ }).click();
    await card.locator('.badge', { hasText: /^Paused · \d+%$/ }).waitFor();
    await finish(page, p);
  });

  it('adds a model file the user has, and refuses one that is not the catalogue\'s', async () => {
    const size = MODEL_SIZES['ggml-tiny.en.bin'];
    const dir = tempDir('orvane-web-files-');
    folders.push(dir);
    // A renamed copy is known by its size; zeros are not the published file.
    const copy = path.join(dir, 'tiny-copy.bin');
    sparseFile(copy, size);
    const notes = path.join(dir, 'notes.bin');
    sparseFile(notes, 1000);
    const zeros = Buffer.alloc(1 << 20, 0);
    const hash = crypto.createHash('sha256');
    for (let left = size; left > 0; left -= zeros.length) hash.update(zeros.subarray(0, Math.min(left, zeros.length)));
    const got = hash.digest('hex');

    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true, local_model_id: 'ggml-tiny.en.bin' } });
    // The refused upload's 400 is logged by the browser.
    const page = await openDashboard(browser, p, { allowConsoleErrors: true });
    const uploads = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/models/import')) uploads.push(r.url());
    });
    await openTab(page, 'models');
    const choose = async (file) => {
      const chooser = page.waitForEvent('filechooser');
      await page.click('#add-model-file-btn');
      await (await chooser).setFiles(file);
    };

    await choose(notes);
    await waitForToast(page, 'notes.bin is not one of the models listed here (its name and size match none)');
    assert.deepEqual(uploads, []);

    await choose(copy);
    await waitForToast(page, `the file is not ggml-tiny.en.bin: its SHA-256 ${got} differs from the published 921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f, so it was not added`);
    assert.deepEqual(uploads, [p.origin + '/api/models/import?id=ggml-tiny.en.bin']);
    const models = path.join(p.dataDir, 'models');
    assert.deepEqual(fs.existsSync(models) ? fs.readdirSync(models) : [], [], 'nothing is left in the models folder');
    const card = page.locator('.model-card', { has: page.locator('.model-name', { hasText: 'Tiny (English)' }) });
    await card.locator('button', { hasText: 'Download (74 MB)' }).waitFor();

    assert.deepEqual(page.problems, [], 'the page reported errors');
    await page.close();

    // The page's side of a file that passes: what it sends, and what it shows after.
    // The program's answer is stood in for in the page, after the test put the model in
    // place: an interception would carry the whole file over the browser's control
    // channel, which a file of this size overflows.
    let sent;
    const faked = await openDashboard(browser, p, {
      beforeLoad: async (pg) => {
        await pg.exposeFunction('__orvaneImported', async (url, type, bytes) => {
          sent = { url, type, bytes, button: await pg.textContent('#add-model-file-btn') };
          sparseFile(path.join(models, 'ggml-tiny.en.bin'), size, 'lmgg');
          return JSON.stringify(await p.api('/api/models'));
        });
        await pg.addInitScript(() => {
          const realFetch = window.fetch;
          window.fetch = async (url, options = {}) => {
            if (!String(url).startsWith('/api/models/import')) return realFetch(url, options);
            const body = await window.__orvaneImported(new URL(url, location.href).href, options.headers['Content-Type'], options.body.size);
            return new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } });
          };
        });
      },
    });
    await openTab(faked, 'models');
    const chooser = faked.waitForEvent('filechooser');
    await faked.click('#add-model-file-btn');
    await (await chooser).setFiles(copy);
    await waitForToast(faked, 'Tiny (English) added and verified');
    assert.equal(await faked.textContent('#add-model-file-btn'), 'Add a model file…');
    assert.equal(await faked.isEnabled('#add-model-file-btn'), true);
    assert.deepEqual(sent, {
      url: p.origin + '/api/models/import?id=ggml-tiny.en.bin',
      type: 'application/octet-stream',
      bytes: size,
      button: 'Adding Tiny (English)…',
    });
    const added = faked.locator('.model-card', { has: faked.locator('.model-name', { hasText: 'Tiny (English)' }) });
    assert.equal(await added.locator('.badge').textContent(), 'Active');
    await finish(faked, p);
  });

  it('applies permission, download and history events from the stream', async () => {
    const p = await program({ settings: ANSWERED, history: HISTORY });
    const page = await openDashboard(browser, p);
    const granted = { microphone_granted: true, microphone_status: 'authorized', accessibility_granted: true, event_tap_active: true, secure_input_active: false };
    // Emit an event and read the page in the same turn, so that the program's
    // own later events cannot interfere. The program's state events between two
    // turns replace the permissions, so each turn grants them again first.
    const emitAndRead = (type, data) => page.evaluate(({ type, data, granted }) => {
      window.__orvane.emit('permissions', granted);
      window.__orvane.emit(type, data);
      const read = (id) => {
        const el = document.getElementById(id);
        return el.hidden ? null : el.textContent;
      };
      return {
        pillPerms: read('pill-perms'),
        micBadge: read('perm-mic-badge'),
        status: read('sidebar-status-label'),
        setupCard: read('setup-card') !== null,
        setupBadge: read('setup-model-badge'),
        setupActions: read('setup-model-actions'),
        firstRecent: document.querySelector('#recent-list .history-text').textContent,
      };
    }, { type, data, granted });

    let seen = await emitAndRead('permissions', granted);
    assert.equal(seen.pillPerms, null);
    assert.equal(seen.micBadge, 'Granted');
    assert.equal(seen.status, 'Model Needed');
    // The configured model is missing and onboarding is not done: the set-up card stays.
    assert.equal(seen.setupCard, true);
    assert.equal(seen.setupBadge, 'Needed');

    seen = await emitAndRead('model_progress', { model_id: 'ggml-base.en.bin', progress: 42, downloaded: 62145000, total_bytes: 147964211, done: false });
    assert.equal(seen.setupBadge, '42%');
    assert.equal(seen.status, 'Downloading… 42%');
    assert.equal(seen.setupActions, 'CancelSwitch Model');

    const reload = page.waitForRequest((r) => r.url().endsWith('/api/models') && r.method() === 'GET');
    seen = await emitAndRead('model_progress', { model_id: 'ggml-base.en.bin', progress: 42, downloaded: 62145000, total_bytes: 147964211, done: true, error: 'checksum mismatch' });
    await waitForToast(page, 'Download paused: checksum mismatch');
    await reload;

    const historyReload = page.waitForRequest((r) => r.url().endsWith('/api/history') && r.method() === 'GET');
    seen = await emitAndRead('history_added', historyEntry('e9', 'A brand new dictation.'));
    assert.equal(seen.firstRecent, 'A brand new dictation.');
    await historyReload;
    // The program's list is the authority afterwards.
    await page.waitForFunction(() => document.querySelector('#recent-list .history-text').textContent !== 'A brand new dictation.');

    await page.click('#dismiss-setup-btn');
    await page.waitForSelector('#setup-card', { state: 'hidden' });
    await waitForToast(page, 'Settings saved');
    assert.equal((await p.api('/api/settings')).onboarding_completed, true);
    await finish(page, p);
  });

  it('deleting the active model re-reads the settings and shows the replacement', async () => {
    const p = await program({
      settings: { ...ANSWERED, onboarding_completed: true, local_model_id: 'ggml-tiny.en.bin' },
      models: { 'ggml-tiny.en.bin': MODEL_SIZES['ggml-tiny.en.bin'], 'ggml-base.en.bin': MODEL_SIZES['ggml-base.en.bin'] },
    });
    const page = await openDashboard(browser, p);
    await openTab(page, 'models');
    const card = (name) => page.locator('.model-card', { has: page.locator('.model-name', { hasText: name }) });
    assert.equal(await card('Tiny (English)').locator('.badge').textContent(), 'Active');
    const reread = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'GET');
    await card('Tiny (English)').locator('button', { hasText: 'Delete' }).click();
    await reread;
    await waitForToast(page, 'Model deleted');
    await card('Base (English)').locator('.badge', { hasText: 'Active' }).waitFor();
    assert.equal(await card('Tiny (English)').locator('button').textContent(), 'Download (74 MB)');
    assert.equal(await page.textContent('#sidebar-status-meta'), 'Hold Ctrl · base.en');
    await finish(page, p);
  });

  it('shows update notices, the blocking overlay and the one-time question', async () => {
    helper.policy = { latest_version: '99.0.0', store_url_fallback: 'https://example.invalid/orvane', soft_update_message: 'Orvane 99 is out.' };
    const p = await program({ settings: { onboarding_completed: true } });
    const page = await openDashboard(browser, p);
    assert.equal(await page.isVisible('#update-consent-modal'), true);
    assert.equal(await page.$eval('#app-shell', (el) => el.inert), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'consent-updates-on');
    const put = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'PUT');
    await page.click('#consent-updates-off');
    const body = JSON.parse((await put).postData());
    assert.equal(body.auto_check_updates, false);
    assert.equal(body.update_check_prompted, true);
    await page.waitForSelector('#update-consent-modal', { state: 'hidden' });
    assert.equal(await page.$eval('#app-shell', (el) => el.inert), false);

    await openTab(page, 'settings');
    await page.click('#recheck-version-btn');
    await waitForToast(page, 'Status: soft_update');
    await page.waitForSelector('#soft-update-banner', { state: 'visible' });
    assert.equal(await page.textContent('#soft-update-text'), 'Orvane 99 is out.');
    assert.equal(await page.textContent('#about-policy-status'), 'Update available: v99.0.0');
    const open = page.waitForRequest((r) => r.url().endsWith('/api/open-external'));
    await page.click('#soft-update-action');
    assert.deepEqual(JSON.parse((await open).postData()), { url: 'https://example.invalid/orvane' });
    await page.click('#soft-update-dismiss');
    assert.equal(await page.isVisible('#soft-update-banner'), false);
    await page.click('#recheck-version-btn');
    await page.waitForSelector('#soft-update-banner', { state: 'visible' });

    helper.policy = { min_supported_version: '99.0.0', store_url_fallback: 'https://example.invalid/orvane' };
    await page.click('#recheck-version-btn');
    await page.waitForSelector('#hard-block-overlay', { state: 'visible' });
    assert.equal(await page.textContent('#hard-block-title'), 'Update Required');
    assert.equal(await page.isVisible('#soft-update-banner'), false);
    assert.equal(await page.isVisible('#hard-update-btn'), true);
    assert.equal(await page.$eval('#app-shell', (el) => el.inert), true);

    helper.policy = { latest_version: '1.0.0' };
    await page.click('#hard-recheck-btn');
    await waitForToast(page, 'Orvane is up to date');
    await page.waitForSelector('#hard-block-overlay', { state: 'hidden' });
    assert.equal(await page.textContent('#about-policy-status'), 'Up to date');
    await finish(page, p);
  });

  it('follows the system colour scheme live while the theme is "system"', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p, { scheme: 'light' });
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    assert.equal(await page.getAttribute('html', 'data-style'), 'glass');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');

    await openTab(page, 'settings');
    await page.selectOption('#set-theme', 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForTimeout(100);
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    await page.selectOption('#set-theme', 'system');
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.selectOption('#set-ui-style', 'classic');
    await page.waitForFunction(() => document.documentElement.dataset.style === 'classic');
    await waitForToast(page, 'Settings saved');
    await finish(page, p);
  });

  it('reloads the model list when the event stream reconnects', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const state = (await p.api('/api/bootstrap')).state;
    let streams = 0;
    let modelsReloaded;
    const page = await openDashboard(browser, p, {
      // The first stream ends after its first event (as when the connection
      // drops); the event source then reconnects to the program itself. The wait
      // for the reload starts before the page loads, as the reconnect may come
      // before the page reports itself ready; it counts only a request made once
      // the second stream was opened.
      beforeLoad: (pg) => {
        modelsReloaded = pg.waitForRequest(
          (r) => streams > 1 && r.url().endsWith('/api/models') && r.method() === 'GET');
        return pg.route('**/api/events?*', (route) => {
          streams += 1;
          if (streams > 1) return route.continue();
          return route.fulfill({
            status: 200,
            headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
            body: `retry: 50\nevent: state\ndata: ${JSON.stringify(state)}\n\n`,
          });
        });
      },
    });
    await modelsReloaded;
    assert.equal(streams, 2);
    await page.waitForFunction(() => (window.__orvane.events.state || 0) >= 2);
    await finish(page, p);
  });

  it('keeps the level meter smooth at 100 events a second', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p, { allowConsoleErrors: true });
    await page.evaluate(() => {
      window.__perf = { longTasks: [], frames: 0, writes: 0 };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__perf.longTasks.push(e.duration);
      }).observe({ type: 'longtask' });
      new MutationObserver((records) => {
        window.__perf.writes += records.length;
      }).observe(document.getElementById('home-meter-bars'), { attributes: true, subtree: true, attributeFilter: ['style'] });
      const tick = () => {
        window.__perf.frames += 1;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });

    // A real microphone test when the machine has a sound server; otherwise
    // the same load is handed to the page's event stream directly.
    await page.click('#mic-test-btn');
    let source = 'microphone';
    try {
      await page.waitForFunction(() => document.getElementById('mic-test-btn').textContent === 'Stop Mic Test', null, { timeout: 3000 });
    } catch (_) {
      source = 'synthetic';
    }
    const testing = (await p.api('/api/bootstrap')).state;
    testing.mic_testing = true;
    const before = await eventCount(page, 'levels');
    await page.evaluate(async ({ synthetic, state }) => {
      window.__perf.frames = 0;
      window.__perf.writes = 0;
      window.__perf.longTasks = [];
      if (synthetic) {
        window.__orvane.emit('state', state);
        let t = 0;
        window.__synth = setInterval(() => {
          t += 1;
          window.__orvane.emit('levels', { bands: Array.from({ length: 9 }, (_, j) => Math.abs(Math.sin(t / 9 + j / 2))), rms: 0.1 });
        }, 10);
      }
      await new Promise((r) => setTimeout(r, 3000));
      if (synthetic) clearInterval(window.__synth);
    }, { synthetic: source === 'synthetic', state: testing });
    const perf = await page.evaluate(() => window.__perf);
    const levels = (await eventCount(page, 'levels')) - before;
    const heights = await page.$$eval('#home-meter-bars .meter-bar', (bars) => bars.map((b) => parseInt(b.style.height || '4', 10)));
    const longTotal = perf.longTasks.reduce((a, b) => a + b, 0);
    console.log(`# levels (${source}): ${levels} events in 3 s, ${perf.frames} frames, ${perf.writes} bar writes, ` +
      `${perf.longTasks.length} long tasks totalling ${longTotal.toFixed(0)} ms (longest ${Math.max(0, ...perf.longTasks).toFixed(0)} ms)`);
    assert.ok(levels > 0, 'no level events arrived');
    assert.equal(heights.length, 9);
    for (const hgt of heights) assert.ok(hgt >= 4 && hgt <= 20, `bar height ${hgt}`);
    // Coalescing: the bars are written at most once per frame, not per event.
    assert.ok(perf.writes <= 9 * (perf.frames + 1), `${perf.writes} writes for ${perf.frames} frames`);
    if (source === 'microphone') {
      await page.click('#mic-test-btn');
      await page.waitForFunction(() => document.getElementById('mic-test-btn').textContent === 'Test Mic');
    }
    await finish(page, p);
  });

  it('has no serious accessibility problems and saves screenshots of every page', async () => {
    const p = await program({
      settings: { ...ANSWERED, experimental_features: true, engine: 'custom', model_search_dirs: ['/opt/models'], dictionary: [{ id: '1', spoken: 'orvane', written: 'Orvane', case_sensitive: false }], snippets: [{ id: '2', trigger: 'sig', expansion: 'Best regards' }] },
      history: HISTORY,
      models: { 'ggml-base.en.bin': MODEL_SIZES['ggml-base.en.bin'] },
    });
    fs.mkdirSync(screenshotDir, { recursive: true });
    const found = [];
    for (const style of ['glass', 'classic']) {
      await p.api('/api/settings', { method: 'PUT', body: { ...(await p.api('/api/settings')), ui_style: style } });
      for (const scheme of ['light', 'dark']) {
        const page = await openDashboard(browser, p, { scheme });
        for (const tab of ['home', 'history', 'models', 'dictionary', 'settings']) {
          await openTab(page, tab);
          for (const v of await seriousAxeViolations(page)) found.push(`${scheme}/${style}/${tab}: ${v.id} (${v.impact}) ${v.help} at ${v.targets.join(', ')}`);
          if (style === 'glass') await page.screenshot({ path: path.join(screenshotDir, `${tab}-${scheme}.png`) });
        }
        const problems = page.problems.slice();
        await page.close();
        assert.deepEqual(problems, []);
      }
    }
    // The blocking overlay and the narrow layout too.
    const narrow = await openDashboard(browser, p, { scheme: 'light', viewport: { width: 780, height: 640 } });
    for (const v of await seriousAxeViolations(narrow)) found.push(`narrow: ${v.id} (${v.impact}) ${v.help} at ${v.targets.join(', ')}`);
    await narrow.screenshot({ path: path.join(screenshotDir, 'home-narrow.png') });
    const blocked = (await p.api('/api/bootstrap')).state;
    blocked.version_status = { current_version: '1.0.0', mode: 'hard_update', blocking: true, title: 'Update Required', message: 'This version of Orvane is no longer supported.' };
    await narrow.evaluate((s) => window.__orvane.emit('state', s), blocked);
    await narrow.waitForSelector('#hard-block-overlay', { state: 'visible' });
    for (const v of await seriousAxeViolations(narrow)) found.push(`overlay: ${v.id} (${v.impact}) ${v.help} at ${v.targets.join(', ')}`);
    await narrow.screenshot({ path: path.join(screenshotDir, 'blocked-narrow.png') });
    await narrow.close();
    running.splice(running.indexOf(p), 1);
    await p.stop();
    assert.deepEqual(found, []);
    console.log('# screenshots in ' + screenshotDir);
  });

  it('lists one line per path of the insertion test, here where nothing can be inserted', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true } });
    const page = await openDashboard(browser, p);
    await page.click('.nav-btn[data-tab="settings"]');
    await page.waitForSelector('#tab-settings.active');
    await page.click('#insertion-test-btn');
    await page.waitForFunction(() => document.querySelectorAll('#insertion-test-list li').length === 3);
    assert.deepEqual(await page.$$eval('#insertion-test-list li', (items) => items.map((li) => li.textContent)), [
      'paste: fails (no desktop: nothing can be inserted)',
      'typing: fails (no desktop: nothing can be inserted)',
      'trigger: fails (no desktop: no key can be seen)',
    ]);
    assert.equal(await page.isEnabled('#insertion-test-btn'), true);
    await finish(page, p);
  });

  it('reaches every action with the keyboard in page order', async () => {
    const p = await program({ settings: { ...ANSWERED, onboarding_completed: true }, history: HISTORY });
    const page = await openDashboard(browser, p);
    const order = [];
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(() => {
        const el = document.activeElement;
        return el.id || el.dataset.tab || el.dataset.action || el.tagName;
      });
      if (order.includes(id) && id === order[0]) break;
      order.push(id);
    }
    const at = (id) => order.indexOf(id);
    for (const id of ['home', 'history', 'models', 'dictionary', 'settings', 'mic-test-btn', 'scratch-copy-btn', 'scratchpad', 'view-all-history-btn', 'copy']) {
      assert.ok(at(id) >= 0, `${id} is not reachable by Tab: ${order.join(' ')}`);
    }
    assert.ok(at('home') < at('settings') && at('settings') < at('mic-test-btn') && at('mic-test-btn') < at('scratchpad') &&
      at('scratchpad') < at('view-all-history-btn'), order.join(' '));
    // A navigation button works from the keyboard; the page's first control follows the top bar.
    await page.focus('.nav-btn[data-tab="settings"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#tab-settings.active');
    await page.keyboard.press('Tab');
    const expected = (await page.isVisible('#pill-perms')) ? 'pill-perms' : 'set-trigger-key';
    assert.equal(await page.evaluate(() => document.activeElement.id), expected);
    await finish(page, p);
  });
});
