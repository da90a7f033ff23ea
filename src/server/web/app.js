// Orvane dashboard: one page, plain DOM code. Everything shown comes from the
// local API (bootstrap at start, the event stream afterwards); every settings
// change goes through savePatch so that saves reach the server in order.
(() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const root = document.documentElement;

  // ---------------------------------------------------------------------------
  // Page state

  const state = {
    config: null,
    runtime: null,
    stats: { total_sessions: 0, total_words: 0, avg_latency_ms: 0, time_saved_minutes: 0 },
    history: [],
    models: [],
    devices: [],
    secrets: { cloud_api_key_set: false, ai_api_key_set: false },
    version: '',
    copyright: '',
  };

  const page = {
    tab: 'home',
    forceShowSetup: false,
    softBannerDismissed: false,
    saveQueue: Promise.resolve(),
    savesInFlight: 0,
  };

  // The token leaves the address once read, so that it stays out of the address bar
  // and the browser's history; the tab keeps it for reloads, which the server lets in
  // by the page's cookie.
  const token = (() => {
    const TOKEN_KEY = 'orvane-token';
    const params = new URLSearchParams(window.location.search);
    const fromAddress = params.get('token');
    try {
      if (fromAddress === null) return sessionStorage.getItem(TOKEN_KEY) || '';
      sessionStorage.setItem(TOKEN_KEY, fromAddress);
    } catch (_) {
      // No storage for this page: the token still works until it is reloaded.
    }
    params.delete('token');
    const query = params.toString();
    history.replaceState(history.state, '', window.location.pathname + (query ? '?' + query : '') + window.location.hash);
    return fromAddress;
  })();

  const TOAST_MS = 2400;
  const DEFAULT_MODEL_ID = 'ggml-base.en.bin';
  const DEFAULT_MODEL_SIZE = '141 MB';
  const GROQ_ENDPOINT = 'https://api.groq.com/openai/v1/audio/transcriptions';
  const OPENAI_ENDPOINT = 'https://api.openai.com/v1/audio/transcriptions';
  const TAB_TITLES = {
    home: 'Overview',
    history: 'History',
    models: 'Models & Engine',
    dictionary: 'Dictionary & Snippets',
    settings: 'Settings',
  };
  const CLEANUP_DESCRIPTIONS = {
    clean: 'Removes filler words, stutters and phantom phrases, and fixes punctuation and capitals.',
    raw: 'Inserts the transcript exactly as recognised, without any cleanup.',
    ai_polish: 'Cleans up like Clean, then lets a language model polish the wording.',
  };
  const AI_POLISH_SENTENCE =
    ' AI Polish (experimental) sends the cleaned text to the chat endpoint below, a local Ollama server by default, and keeps the clean text when no answer comes in time.';

  // ---------------------------------------------------------------------------
  // Small helpers

  function escapeHTML(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  // Builds an element; attributes starting with "on" are not supported on
  // purpose, actions are wired by delegation through data-action.
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    if (attrs) {
      for (const [key, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'class') el.className = value;
        else if (key === 'text') el.textContent = value;
        else if (key === 'dataset') Object.assign(el.dataset, value);
        else el.setAttribute(key, value === true ? '' : String(value));
      }
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      el.append(child instanceof Node ? child : String(child));
    }
    return el;
  }

  function errText(err, fallback) {
    return (err && err.message) || fallback;
  }

  function formatMB(bytes) {
    return Math.round((Number(bytes) || 0) / 1048576) + ' MB';
  }

  function triggerLabel(key) {
    switch (key) {
      case 'ctrl_left': return 'Hold Left Ctrl';
      case 'ctrl_right': return 'Hold Right Ctrl';
      case 'fn': return 'Hold Fn / Globe';
      case 'option_right': return 'Hold Right Option';
      default: return 'Hold Ctrl';
    }
  }

  function keyHint(key) {
    switch (key) {
      case 'ctrl_left': return 'Left Ctrl';
      case 'ctrl_right': return 'Right Ctrl';
      case 'fn': return 'Fn';
      case 'option_right': return 'Right Opt';
      default: return 'Ctrl';
    }
  }

  // What "accessibility" means on each kind of desktop session (runtime.session.kind):
  // Wayland has no permission to switch on; the desktop's own means stand in for it.
  const NO_WAYLAND_PERMISSION = 'Wayland has no accessibility permission to switch on. ';
  const ACCESSIBILITY_WORDS = {
    x11: 'On X11 there is no permission to switch on: Orvane sees the trigger key and sends the paste key ' +
      'through the X server (its XTest extension); "Granted" says that the X server offers it.',
    xwayland: NO_WAYLAND_PERMISSION + 'This desktop offers Orvane neither the wlroots protocols nor the desktop ' +
      'portals it uses, so the trigger key and insertion reach X11 applications (XWayland) only.',
    wlroots: NO_WAYLAND_PERMISSION + 'On sway, Hyprland, river and the other wlroots compositors Orvane uses the ' +
      'compositor\'s own protocols: a virtual keyboard for the paste and typing, data control for the clipboard. ' +
      'The trigger comes from two key bindings in the compositor\'s configuration; orvane --print-bindings ' +
      'prints them.',
    gnome: NO_WAYLAND_PERMISSION + 'GNOME asks you itself, in two dialogs, each shown once. "Add Keyboard ' +
      'Shortcuts" is for the trigger: keep Ctrl+Alt+Space or set another shortcut, then choose Add. "Remote ' +
      'Desktop" is for inserting text: switch on "Allow Remote Interaction" (it starts off, and Share stays ' +
      'disabled until it is on), then choose Share.',
    kde: NO_WAYLAND_PERMISSION + 'KDE Plasma gives Orvane its trigger shortcut without a dialog (change it on the ' +
      'Settings page). For inserting text Plasma asks once, in the dialog "Remote control requested": tick ' +
      '"Allow restoring on future sessions", so that it does not ask again, then choose Allow.',
  };
  // Consent to the desktop's remote-control dialog (runtime.session.consent), where
  // it is missing; a refusal leaves every dictation on the clipboard.
  const ON_CLIPBOARD = 'Until it is allowed, each dictation is left on the clipboard ("Copied" on the HUD), ready ' +
    'to paste with Ctrl+V.';
  const CONSENT_WORDS = {
    not_asked: 'Inserting text is not allowed yet: answer the desktop\'s remote-control dialog, which comes up ' +
      'when Orvane starts for the first time. ' +
      ON_CLIPBOARD,
    refused: 'The desktop\'s remote-control dialog was declined, so Orvane cannot paste or type. ' + ON_CLIPBOARD +
      ' To allow it later, choose "Ask Again" and accept the dialog.',
    withdrawn: 'Permission to insert text was taken back (the desktop ended the remote session, or forgot the ' +
      'answer). ' + ON_CLIPBOARD + ' To allow it again, choose "Ask Again" and accept the dialog.',
  };

  function sessionFacts() {
    return (state.runtime && state.runtime.session) || {};
  }

  function shortModelName(id) {
    let name = String(id || '');
    if (name.startsWith('ggml-')) name = name.slice(5);
    if (name.endsWith('.bin')) name = name.slice(0, -4);
    return name;
  }

  function modelRow(id) {
    return state.models.find((m) => m && m.spec && m.spec.id === id) || null;
  }

  // The row the set-up card talks about: the configured model, or the
  // default one when the configured ID is not in the catalogue.
  function setupModelRow() {
    return modelRow(state.config.local_model_id) || modelRow(DEFAULT_MODEL_ID);
  }

  function permissions() {
    return (state.runtime && state.runtime.permissions) || {};
  }

  function setupComplete() {
    const p = permissions();
    return p.microphone_granted === true && p.accessibility_granted === true;
  }

  function modelReady() {
    if (state.config.engine !== 'local') return true;
    const row = modelRow(state.config.local_model_id);
    return !!(row && row.installed);
  }

  function isPaused(row) {
    return !row.installed && !row.downloading && Number(row.partial_bytes) > 0;
  }

  function experimental() {
    return state.config.experimental_features === true;
  }

  function versionStatus() {
    return (state.runtime && state.runtime.version_status) || null;
  }

  function setHidden(el, hidden) {
    if (el.hidden !== hidden) el.hidden = hidden;
  }

  function setText(el, text) {
    const value = String(text);
    if (el.textContent !== value) el.textContent = value;
  }

  // Re-rendering a container replaces its buttons; put keyboard focus back on
  // the button that plays the same role afterwards.
  function keepFocus(container, render) {
    const active = document.activeElement;
    const key = active && container.contains(active) && active.dataset ? active.dataset.focusKey : '';
    render();
    if (key) {
      const again = container.querySelector(`[data-focus-key="${CSS.escape(key)}"]`);
      if (again && again !== document.activeElement) again.focus();
    }
  }

  // ---------------------------------------------------------------------------
  // Requests

  async function request(path, options = {}) {
    const headers = Object.assign({}, options.headers || {}, { Authorization: 'Bearer ' + token });
    let body = options.body;
    // A file (a Blob) goes as it is; other values as JSON.
    if (body !== undefined && typeof body !== 'string' && !(body instanceof Blob)) {
      body = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
    const response = await fetch(path, { method: options.method || 'GET', headers, body, cache: 'no-store' });
    const contentType = response.headers.get('content-type') || '';
    if (!response.ok) {
      const text = (await response.text()).trim();
      let message = text;
      // API errors are JSON objects with one "error" key: show its text.
      if (text && contentType.includes('application/json')) {
        try {
          const parsed = JSON.parse(text);
          if (parsed && typeof parsed.error === 'string' && parsed.error) message = parsed.error;
        } catch (_) {
          // Not JSON after all: keep the raw text.
        }
      }
      throw new Error(message || 'HTTP ' + response.status);
    }
    if (contentType.includes('application/json')) return response.json();
    return response.text();
  }

  // ---------------------------------------------------------------------------
  // Toast

  let toastTimer = 0;
  function toast(message) {
    const el = $('toast');
    el.hidden = false;
    el.textContent = message;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.hidden = true;
    }, TOAST_MS);
  }

  // ---------------------------------------------------------------------------
  // Save queue

  function savePatch(patch) {
    if (!state.config) return Promise.reject(new Error('Orvane is not connected'));
    Object.assign(state.config, patch);
    renderAll();
    page.savesInFlight += 1;
    const run = async () => {
      try {
        // The body is the record as it is now, so it carries later patches too.
        const saved = await request('/api/settings', { method: 'PUT', body: state.config });
        if (page.savesInFlight === 1 && saved && typeof saved === 'object') {
          state.config = saved;
          renderAll();
        }
        toast('Settings saved');
        return saved;
      } finally {
        page.savesInFlight -= 1;
      }
    };
    const done = page.saveQueue.then(run);
    page.saveQueue = done.catch(() => {});
    return done;
  }

  // For controls that only save: a failure is told in the toast.
  function saveSetting(patch) {
    return savePatch(patch).catch((err) => toast(errText(err, 'Failed to save settings')));
  }

  // ---------------------------------------------------------------------------
  // Appearance

  const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');

  function applyAppearance() {
    const config = state.config || {};
    const style = config.ui_style === 'classic' ? 'classic' : 'glass';
    const theme = config.theme === 'dark' || config.theme === 'light'
      ? config.theme
      : (darkScheme.matches ? 'dark' : 'light');
    if (root.dataset.style !== style) root.dataset.style = style;
    if (root.dataset.theme !== theme) root.dataset.theme = theme;
  }

  function onSchemeChange() {
    const theme = state.config ? state.config.theme : 'system';
    if (theme !== 'dark' && theme !== 'light') applyAppearance();
  }

  // ---------------------------------------------------------------------------
  // Tabs

  function switchTab(tab) {
    if (!Object.prototype.hasOwnProperty.call(TAB_TITLES, tab)) return;
    page.tab = tab;
    for (const btn of document.querySelectorAll('.nav-btn')) {
      const active = btn.dataset.tab === tab;
      btn.classList.toggle('active', active);
      if (active) btn.setAttribute('aria-current', 'page');
      else btn.removeAttribute('aria-current');
    }
    for (const panel of document.querySelectorAll('.tab-panel')) {
      panel.classList.toggle('active', panel.id === 'tab-' + tab);
    }
    setText($('page-title'), TAB_TITLES[tab] || 'Orvane');
    $('main').scrollTop = 0;
    if (tab === 'settings') refreshDevices();
  }

  // ---------------------------------------------------------------------------
  // Top bar and sidebar

  function renderChrome() {
    if (!state.config || !state.runtime) return;
    const config = state.config;
    const runtime = state.runtime;
    const engineStatus = runtime.engine_status || {};

    setText($('pill-trigger'), triggerLabel(config.trigger_key));
    if (engineStatus.engine_name === 'local_whisper') {
      setText($('pill-engine'), 'Local · ' + (engineStatus.accelerated || 'CPU'));
    } else {
      const name = String(engineStatus.engine_name || config.engine || '').toUpperCase();
      setText($('pill-engine'), name + ' · ' + (config.cloud_model || ''));
    }
    setHidden($('pill-perms'), setupComplete());

    setText($('nav-models-label'),
      experimental() || config.engine !== 'local' ? 'Models & Engine' : 'Models');

    let dot = 'ready';
    let label = 'Ready';
    const dictation = runtime.dictation_state;
    const row = modelRow(config.local_model_id);
    if (dictation === 'recording' || dictation === 'locked_recording') {
      dot = 'recording';
      label = dictation === 'locked_recording' ? 'Hands-Free Live' : 'Listening…';
    } else if (dictation === 'transcribing') {
      dot = 'busy';
      label = 'Transcribing…';
    } else if (!setupComplete()) {
      dot = 'warning';
      label = 'Setup Needed';
    } else if (!modelReady() && row && row.downloading) {
      dot = 'warning';
      label = 'Downloading… ' + (Number(row.progress) || 0) + '%';
    } else if (!modelReady()) {
      dot = 'warning';
      label = 'Model Needed';
    }
    const dotEl = $('sidebar-status-dot');
    const dotClass = 'status-dot status-' + dot;
    if (dotEl.className !== dotClass) dotEl.className = dotClass;
    setText($('sidebar-status-label'), label);
    const engineLabel = config.engine === 'local' ? shortModelName(config.local_model_id) : config.engine;
    setText($('sidebar-status-meta'), triggerLabel(config.trigger_key) + ' · ' + engineLabel);
    setText($('copyright-label'), state.copyright || '');
  }

  // ---------------------------------------------------------------------------
  // Version notices and the update-check question

  function renderVersionNotices() {
    if (!state.runtime) return;
    const status = versionStatus();
    let showBanner = false;
    let showOverlay = false;
    if (status && status.mode && status.mode !== 'ok') {
      if (status.mode === 'soft_update') {
        showBanner = !page.softBannerDismissed;
        setText($('soft-update-text'),
          status.message || 'Orvane v' + (status.latest_version || '') + ' is available.');
        setHidden($('soft-update-action'), !status.update_url);
      } else if (status.blocking) {
        showOverlay = true;
        setText($('hard-block-title'), status.title || 'Update Required');
        setText($('hard-block-message'), status.message || 'Please update Orvane to continue.');
        setHidden($('hard-update-btn'), !status.update_url);
      }
    }
    setHidden($('soft-update-banner'), !showBanner);
    setHidden($('hard-block-overlay'), !showOverlay);
    updateModals();
  }

  function renderUpdateConsent() {
    if (!state.config || !state.runtime) return;
    const status = versionStatus();
    const show = state.config.update_check_prompted === false && !(status && status.blocking);
    setHidden($('update-consent-modal'), !show);
    updateModals();
  }

  // While a modal shows, the rest of the page is inert and focus moves inside;
  // when it closes, focus returns to where it was.
  let focusBeforeModal = null;
  let modalOpen = false;

  function updateModals() {
    const open = [$('hard-block-overlay'), $('update-consent-modal')].find((el) => !el.hidden);
    if (open && !modalOpen) focusBeforeModal = document.activeElement;
    $('app-shell').inert = !!open;
    $('soft-update-banner').inert = !!open;
    if (open && !open.contains(document.activeElement)) {
      const first = open.querySelector('button:not([hidden])');
      if (first) first.focus();
    }
    if (!open && modalOpen && focusBeforeModal && focusBeforeModal !== document.body &&
        document.contains(focusBeforeModal)) {
      focusBeforeModal.focus();
    }
    if (!open) focusBeforeModal = null;
    modalOpen = !!open;
  }

  function openUpdateURL() {
    const status = versionStatus();
    if (!status || !status.update_url) return;
    request('/api/open-external', { method: 'POST', body: { url: status.update_url } }).catch(() => {});
  }

  async function recheckVersion() {
    page.softBannerDismissed = false;
    try {
      const status = await request('/api/version/recheck');
      if (state.runtime) state.runtime.version_status = status;
      renderVersionNotices();
      renderUpdateConsent();
      renderSettings();
      toast(status && status.mode === 'ok' ? 'Orvane is up to date' : 'Status: ' + (status && status.mode));
    } catch (err) {
      toast(errText(err, 'Update check failed'));
    }
  }

  // ---------------------------------------------------------------------------
  // Shared pieces: progress bars and history lists

  function progressBar(percent, label) {
    const value = Math.max(0, Math.min(100, Number(percent) || 0));
    const fill = h('span', { class: 'progress-fill' });
    fill.style.width = value + '%';
    return h('div', {
      class: 'progress',
      role: 'progressbar',
      'aria-label': label,
      'aria-valuemin': 0,
      'aria-valuemax': 100,
      'aria-valuenow': value,
    }, fill);
  }

  function formatDate(text) {
    const date = new Date(text);
    if (Number.isNaN(date.getTime())) return String(text || '');
    return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  function renderHistoryList(container, entries, deletable, emptyText) {
    keepFocus(container, () => {
      if (!entries.length) {
        container.replaceChildren(h('li', { class: 'empty' }, emptyText));
        return;
      }
      const items = entries.map((entry) => {
        const meta = [formatDate(entry.created_at)];
        if (entry.app_name) meta.push(entry.app_name);
        meta.push((Number(entry.words) || 0) + ' words');
        if (Number(entry.latency_ms)) meta.push(entry.latency_ms + ' ms');
        const when = formatDate(entry.created_at);
        const actions = h('div', { class: 'item-actions' },
          h('button', {
            type: 'button',
            class: 'btn btn-small btn-ghost',
            'aria-label': 'Copy dictation from ' + when,
            dataset: { action: 'copy', id: entry.id, focusKey: 'copy:' + entry.id },
          }, 'Copy'),
          deletable ? h('button', {
            type: 'button',
            class: 'btn btn-small btn-ghost btn-danger-text',
            'aria-label': 'Delete dictation from ' + when,
            dataset: { action: 'delete', id: entry.id, focusKey: 'delete:' + entry.id },
          }, 'Delete') : null);
        return h('li', { class: 'history-item' },
          h('div', { class: 'history-body' },
            h('p', { class: 'history-text', text: entry.text || '' }),
            h('p', { class: 'history-meta', text: meta.join(' · ') })),
          actions);
      });
      container.replaceChildren(...items);
    });
  }

  async function copyText(text, message, fallback) {
    try {
      await request('/api/history/copy', { method: 'POST', body: { text } });
      toast(message);
    } catch (err) {
      toast(errText(err, fallback));
    }
  }

  function onHistoryListClick(event) {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    const entry = state.history.find((e) => e.id === button.dataset.id);
    if (button.dataset.action === 'copy') {
      if (entry) copyText(entry.text || '', 'Copied to clipboard', 'Copy failed');
    } else if (button.dataset.action === 'delete') {
      deleteHistoryEntry(button.dataset.id, button);
    }
  }

  async function deleteHistoryEntry(id, button) {
    // Keyboard users land on the next entry's Delete, or on the search field.
    const item = button.closest('li');
    const next = item && (item.nextElementSibling || item.previousElementSibling);
    const nextKey = next && next.querySelector('[data-action="delete"]');
    const nextFocus = nextKey ? nextKey.dataset.focusKey : '';
    try {
      const result = await request('/api/history?id=' + encodeURIComponent(id), { method: 'DELETE' });
      applyHistory(result);
      if (document.activeElement === document.body || !document.activeElement || !document.contains(button)) {
        const target = nextFocus && $('history-list').querySelector(`[data-focus-key="${CSS.escape(nextFocus)}"]`);
        (target || $('history-search')).focus();
      }
    } catch (err) {
      toast(errText(err, 'Failed to delete entry'));
    }
  }

  function applyHistory(result) {
    if (result && Array.isArray(result.entries)) state.history = result.entries;
    if (result && result.stats) state.stats = result.stats;
    renderOverview();
    renderHistory();
  }

  // ---------------------------------------------------------------------------
  // Overview

  function renderOverview() {
    if (!state.config || !state.runtime) return;
    const config = state.config;
    const runtime = state.runtime;
    const perms = permissions();
    const row = setupModelRow();
    const ready = config.engine !== 'local' || !!(row && row.installed);

    const showSetup = page.forceShowSetup ||
      ((!setupComplete() || !ready) && config.onboarding_completed !== true);
    setHidden($('setup-card'), !showSetup);
    setBadge($('perm-mic-badge'), perms.microphone_granted === true);
    setBadge($('perm-ax-badge'), perms.accessibility_granted === true);
    renderAccessibilityStep();
    renderSetupModel(row, ready);

    const stats = state.stats || {};
    setText($('kpi-words'), (Number(stats.total_words) || 0).toLocaleString());
    setText($('kpi-sessions'), (Number(stats.total_sessions) || 0).toLocaleString());
    const latency = Number(stats.avg_latency_ms) || 0;
    setText($('kpi-latency'), latency ? latency.toLocaleString() + ' ms' : '--');
    const minutes = Math.round(Number(stats.time_saved_minutes) || 0);
    setText($('kpi-saved'), minutes < 60 ? minutes + 'm' : (minutes / 60).toFixed(1) + 'h');

    const hint = keyHint(config.trigger_key);
    setText($('try-key-hint'), hint);
    setText($('try-key-hint-2'), hint);

    const testing = runtime.mic_testing === true;
    setText($('mic-test-btn'), testing ? 'Stop Mic Test' : 'Test Mic');
    $('mic-test-btn').setAttribute('aria-pressed', testing ? 'true' : 'false');
    if (testing !== !$('mic-meter-wrap').hidden) {
      setHidden($('mic-meter-wrap'), !testing);
      if (!testing) resetMeter();
    }

    renderHistoryList($('recent-list'), state.history.slice(0, 5), false,
      'No dictations recorded yet. Hold Ctrl and say something.');
  }

  // The page's own words for the accessibility step, kept for a page without a session.
  let accessibilityDefault = null;

  // The accessibility step in the words of this session, with the consent it lacks.
  function renderAccessibilityStep() {
    const facts = sessionFacts();
    const desc = $('perm-ax-desc');
    if (accessibilityDefault === null) accessibilityDefault = desc.textContent;
    setText(desc, ACCESSIBILITY_WORDS[facts.kind] || accessibilityDefault);
    const consent = CONSENT_WORDS[facts.consent] || '';
    setText($('perm-ax-consent'), consent);
    setHidden($('perm-ax-consent'), !consent);
    const askAgain = facts.consent === 'refused' || facts.consent === 'withdrawn';
    setText($('grant-ax-btn'), askAgain ? 'Ask Again' : 'Open Accessibility');
  }

  function setBadge(el, granted) {
    setText(el, granted ? 'Granted' : 'Required');
    const cls = 'badge ' + (granted ? 'badge-success' : 'badge-warning');
    if (el.className !== cls) el.className = cls;
  }

  function renderSetupModel(row, ready) {
    const config = state.config;
    const badge = $('setup-model-badge');
    const desc = $('setup-model-desc');
    const progress = $('setup-model-progress');
    const actions = $('setup-model-actions');
    const id = row ? row.spec.id : config.local_model_id || DEFAULT_MODEL_ID;
    const name = row ? row.spec.name : id;
    const sizeLabel = (row && row.spec.size_label) || DEFAULT_MODEL_SIZE;
    let badgeText;
    let badgeClass;
    let text;
    let bar = null;
    let buttons = [];
    const switchButton = (label, key) => h('button', {
      type: 'button', class: 'btn btn-small', dataset: { action: 'switch', focusKey: key },
    }, label);

    if (ready && config.engine !== 'local' && !(row && row.installed)) {
      // A cloud engine needs no local model: say so instead of naming one.
      badgeText = 'Cloud';
      badgeClass = 'badge-success';
      text = 'Cloud transcription (' + String(config.engine).toUpperCase() + ') is selected; no local model is needed.';
    } else if (ready) {
      badgeText = row && row.bundled ? 'Bundled' : 'Installed';
      badgeClass = 'badge-success';
      text = name + ' is ready for offline dictation.';
    } else if (row && row.downloading) {
      const pct = Number(row.progress) || 0;
      badgeText = pct + '%';
      badgeClass = 'badge-accent';
      text = 'Downloading ' + name + ' · ' + formatMB(row.downloaded) + ' of ' + sizeLabel;
      bar = progressBar(pct, 'Download progress of ' + name);
      buttons = [
        h('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'cancel', id, focusKey: 'setup:primary' } }, 'Cancel'),
        switchButton('Switch Model', 'setup:secondary'),
      ];
    } else if (row && row.failure) {
      // The reason stays on the card until the next attempt.
      badgeText = 'Failed';
      badgeClass = 'badge-warning';
      text = row.failure;
      if (isPaused(row)) bar = progressBar(Number(row.progress) || 0, 'Download progress of ' + name);
      buttons = [
        h('button', { type: 'button', class: 'btn btn-small btn-primary', dataset: { action: 'download', id, focusKey: 'setup:primary' } }, 'Retry'),
        switchButton('Switch / Cloud', 'setup:secondary'),
      ];
    } else if (row && isPaused(row)) {
      const pct = Number(row.progress) || 0;
      badgeText = 'Paused · ' + pct + '%';
      badgeClass = 'badge-warning';
      text = 'Download of ' + name + ' paused at ' + formatMB(row.partial_bytes) + ' of ' + sizeLabel + '. Resume to finish it.';
      bar = progressBar(pct, 'Download progress of ' + name);
      buttons = [
        h('button', { type: 'button', class: 'btn btn-small btn-primary', dataset: { action: 'download', id, focusKey: 'setup:primary' } }, 'Resume'),
        switchButton('Switch / Cloud', 'setup:secondary'),
      ];
    } else {
      badgeText = 'Needed';
      badgeClass = 'badge-warning';
      text = name + ' (' + sizeLabel + ') downloads once and is verified with SHA-256 before first use.';
      buttons = [
        h('button', { type: 'button', class: 'btn btn-small btn-primary', dataset: { action: 'download', id, focusKey: 'setup:primary' } }, 'Download (' + sizeLabel + ')'),
        switchButton('Switch / Cloud', 'setup:secondary'),
      ];
    }
    setText(badge, badgeText);
    const cls = 'badge ' + badgeClass;
    if (badge.className !== cls) badge.className = cls;
    setText(desc, text);
    if (bar) progress.replaceChildren(bar);
    else if (progress.firstChild) progress.replaceChildren();
    keepFocus(actions, () => actions.replaceChildren(...buttons));
  }

  function resetMeter() {
    if (levelsFrame) cancelAnimationFrame(levelsFrame);
    levelsFrame = 0;
    pendingBands = null;
    for (let i = 0; i < meterBars.length; i++) {
      meterHeights[i] = 4;
      meterBars[i].style.height = '4px';
    }
  }

  async function toggleMicTest() {
    const testing = state.runtime && state.runtime.mic_testing === true;
    try {
      const result = await request(testing ? '/api/audio/test/stop' : '/api/audio/test/start', { method: 'POST' });
      if (state.runtime && result && typeof result.testing === 'boolean') {
        state.runtime.mic_testing = result.testing;
        renderOverview();
      }
    } catch (err) {
      toast(errText(err, 'Microphone test failed'));
    }
  }

  async function requestPermission(kind) {
    try {
      const result = await request('/api/permissions/request', { method: 'POST', body: { kind } });
      if (state.runtime && result && typeof result === 'object') {
        state.runtime.permissions = result;
        renderChrome();
        renderOverview();
      }
    } catch (err) {
      toast(errText(err, 'Action failed'));
    }
  }

  // The desktop's own dialog, or its keyboard settings, take the new shortcut; it
  // comes back with a later state event.
  async function changeTriggerShortcut() {
    try {
      const facts = await request('/api/trigger/shortcut', { method: 'POST' });
      if (state.runtime && facts && typeof facts === 'object') {
        state.runtime.session = facts;
        renderSession();
      }
      toast('Choose the new shortcut in the desktop\'s window');
    } catch (err) {
      toast(errText(err, 'Could not open the desktop\'s shortcut settings'));
    }
  }

  // One line per path, as the program found it; the list is built from text nodes only.
  async function testInsertion() {
    const button = $('insertion-test-btn');
    const list = $('insertion-test-list');
    button.disabled = true;
    list.replaceChildren();
    try {
      const result = await request('/api/permissions/test-insertion', { method: 'POST' });
      for (const check of (result && result.checks) || []) {
        const item = document.createElement('li');
        const verdict = check.checked === false ? 'not checked' : check.works ? 'works' : 'fails';
        let line = check.path + ': ' + verdict + ' (' + check.means;
        if (!check.works && check.problem) line += ': ' + check.problem;
        item.textContent = line + ')';
        list.appendChild(item);
      }
    } catch (err) {
      toast(errText(err, 'Insertion test failed'));
    } finally {
      button.disabled = false;
    }
  }

  // ---------------------------------------------------------------------------
  // Live level meter: events arrive about 100 times a second; only the latest
  // value is drawn, once per animation frame, and only changed bars are written.

  const meterBars = Array.from(document.querySelectorAll('#home-meter-bars .meter-bar'));
  const meterHeights = meterBars.map(() => 4);
  let pendingBands = null;
  let levelsFrame = 0;

  function onLevels(levels) {
    if (!levels || !Array.isArray(levels.bands)) return;
    pendingBands = levels.bands;
    if (!levelsFrame && !$('mic-meter-wrap').hidden) levelsFrame = requestAnimationFrame(drawMeter);
  }

  function drawMeter() {
    levelsFrame = 0;
    const bands = pendingBands;
    if (!bands) return;
    for (let i = 0; i < meterBars.length; i++) {
      const height = Math.min(20, Math.max(4, Math.round((Number(bands[i]) || 0) * 20)));
      if (meterHeights[i] !== height) {
        meterHeights[i] = height;
        meterBars[i].style.height = height + 'px';
      }
    }
  }

  // ---------------------------------------------------------------------------
  // History page

  function renderHistory() {
    if (!state.config) return;
    const query = $('history-search').value.trim().toLowerCase();
    const entries = query
      ? state.history.filter((e) =>
        String(e.text || '').toLowerCase().includes(query) ||
        String(e.app_name || '').toLowerCase().includes(query) ||
        String(e.model || '').toLowerCase().includes(query))
      : state.history;
    const emptyText = state.history.length && query
      ? 'No dictations match your search.'
      : 'No dictations recorded yet. Hold Ctrl and say something.';
    renderHistoryList($('history-list'), entries, true, emptyText);
  }

  async function exportHistory(format) {
    try {
      const result = await request('/api/history/export-file', { method: 'POST', body: { format } });
      toast('Exported ' + (result && result.filename ? result.filename : ''));
    } catch (err) {
      toast(errText(err, 'Export failed'));
    }
  }

  async function clearHistory() {
    try {
      const result = await request('/api/history?id=all', { method: 'DELETE' });
      applyHistory(result);
      toast('History cleared');
    } catch (err) {
      toast(errText(err, 'Failed to clear history'));
    }
  }

  // ---------------------------------------------------------------------------
  // Models page

  async function reloadModels() {
    const list = await request('/api/models');
    if (Array.isArray(list)) state.models = list;
    renderChrome();
    renderModels();
    renderOverview();
  }

  function selectEngine(engine) {
    const patch = { engine };
    if (engine === 'groq') {
      patch.cloud_endpoint = GROQ_ENDPOINT;
      patch.cloud_model = 'whisper-large-v3-turbo';
    } else if (engine === 'openai') {
      patch.cloud_endpoint = OPENAI_ENDPOINT;
      patch.cloud_model = 'whisper-1';
    }
    saveSetting(patch);
  }

  function renderModels() {
    if (!state.config) return;
    const config = state.config;
    const exp = experimental();
    const dirs = Array.isArray(config.model_search_dirs) ? config.model_search_dirs : [];

    setHidden($('experimental-engine-card'), !(exp || config.engine !== 'local'));
    for (const btn of $('engine-selector').querySelectorAll('[data-engine]')) {
      const on = btn.dataset.engine === config.engine;
      btn.classList.toggle('active', on);
      btn.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    setHidden($('cloud-config-box'), config.engine === 'local');
    setFieldValue($('cloud-endpoint'), config.cloud_endpoint);
    setFieldValue($('cloud-model'), config.cloud_model);
    renderKeyStatus();

    const showDirs = exp || dirs.length > 0;
    setHidden($('rescan-models-btn'), !showDirs);
    setHidden($('experimental-shared-dirs-box'), !showDirs);
    setText($('models-card-desc'),
      'Download a Whisper model once to dictate offline. Every download is verified with SHA-256 before use.' +
      (exp ? ' Models already present in whisper.cpp and other dictation apps\' folders are detected automatically and reused in place, without copying.' : ''));
    renderDirList(dirs);
    renderModelGrid();
  }

  function renderDirList(dirs) {
    const list = $('model-search-dirs-list');
    keepFocus(list, () => {
      if (!dirs.length) {
        list.innerHTML = '<li class="empty">No extra folders. The standard whisper.cpp, MacWhisper, SuperWhisper, VoiceInk and Spokenly folders are scanned automatically, and models found there are used without duplicating their weights.</li>';
        return;
      }
      list.innerHTML = dirs.map((dir, index) =>
        '<li class="dir-item"><span class="mono dir-path">' + escapeHTML(dir) + '</span>' +
        '<button type="button" class="btn btn-small btn-ghost" data-action="remove-dir" data-index="' + index + '"' +
        ' data-focus-key="dir:' + escapeHTML(dir) + '" aria-label="Remove folder ' + escapeHTML(dir) + '">Remove</button></li>').join('');
    });
  }

  function modelBadge(row, active) {
    const pct = Number(row.progress) || 0;
    if (active) return ['Active', 'badge-success'];
    if (row.downloading) return ['Downloading · ' + pct + '%', 'badge-accent'];
    if (row.failure && !row.installed) return ['Download failed', 'badge-warning'];
    if (isPaused(row)) return ['Paused · ' + pct + '%', 'badge-warning'];
    if (row.bundled) return ['Bundled', 'badge-neutral'];
    if (row.external) return [row.source_label || 'Shared', 'badge-neutral'];
    if (row.installed) return ['Installed', 'badge-success'];
    if (row.spec.recommended) return ['Recommended', 'badge-accent'];
    return [row.spec.size_label || '', 'badge-neutral'];
  }

  function renderModelGrid() {
    const grid = $('models-grid');
    const config = state.config;
    keepFocus(grid, () => {
      const cards = state.models.filter((row) => row && row.spec).map((row, index) => {
        const spec = row.spec;
        const id = spec.id;
        const titleId = 'model-title-' + index;
        const active = config.engine === 'local' && id === config.local_model_id && row.installed === true;
        const [badgeText, badgeClass] = modelBadge(row, active);
        const pct = Number(row.progress) || 0;
        const paused = isPaused(row);
        const button = (label, action, role, primary) => h('button', {
          type: 'button',
          class: 'btn btn-small' + (primary ? ' btn-primary' : '') + (action === 'delete' ? ' btn-danger-text' : ''),
          'aria-describedby': titleId,
          dataset: { action, id, focusKey: 'model:' + id + ':' + role },
        }, label);

        const failed = !row.downloading && !row.installed && Boolean(row.failure);
        const buttons = [];
        if (row.downloading) {
          buttons.push(button('Cancel (' + pct + '%)', 'cancel', 'primary'));
        } else if (failed) {
          buttons.push(button('Retry', 'download', 'primary', true));
          if (paused) buttons.push(button('Discard', 'discard', 'secondary'));
        } else if (row.installed) {
          if (!active) buttons.push(button('Use Model', 'use', 'primary', true));
          if (!row.bundled && !row.external) buttons.push(button('Delete', 'delete', 'secondary'));
        } else if (paused) {
          buttons.push(button('Resume (' + formatMB(row.partial_bytes) + ' / ' + spec.size_label + ')', 'download', 'primary', true));
          buttons.push(button('Discard', 'discard', 'secondary'));
        } else {
          buttons.push(button('Download (' + spec.size_label + ')', 'download', 'primary', true));
        }

        const tags = h('div', { class: 'tags' },
          spec.multilingual
            ? h('span', { class: 'tag tag-success' }, 'Multilingual · 99 langs')
            : h('span', { class: 'tag' }, spec.language || 'English only'),
          h('span', { class: 'tag' }, spec.size_label || ''),
          h('span', { class: 'tag' }, spec.speed_label || ''),
          h('span', { class: 'tag' }, (spec.quality_label || '') + ' accuracy'));

        return h('article', { class: 'model-card' + (active ? ' active' : ''), 'aria-labelledby': titleId },
          h('div', { class: 'model-head' },
            h('h3', { class: 'model-name', id: titleId }, spec.name || id),
            h('span', { class: 'badge ' + badgeClass }, badgeText)),
          h('p', { class: 'model-desc' }, spec.description || ''),
          tags,
          row.external && row.local_path ? h('p', { class: 'model-path mono' }, 'Reusing: ' + row.local_path) : null,
          failed ? h('p', { class: 'model-failure' }, row.failure) : null,
          row.downloading || paused ? progressBar(pct, 'Download progress of ' + (spec.name || id)) : null,
          h('div', { class: 'model-actions' }, ...buttons));
      });
      grid.replaceChildren(...cards);
    });
  }

  async function startDownload(id) {
    try {
      await request('/api/models/download', { method: 'POST', body: { id } });
      await reloadModels().catch(() => {});
      toast('Downloading verified model…');
    } catch (err) {
      toast(errText(err, 'Failed to start download'));
    }
  }

  async function cancelDownload(id) {
    try {
      await request('/api/models/cancel', { method: 'POST', body: { id } });
      await reloadModels();
    } catch (err) {
      toast(errText(err, 'Failed to cancel download'));
    }
  }

  async function deleteModel(id, discard) {
    try {
      const list = await request('/api/models/delete', { method: 'POST', body: { id } });
      if (Array.isArray(list)) state.models = list;
      // Deleting the active model makes the program choose another one.
      try {
        const config = await request('/api/settings');
        if (config && typeof config === 'object' && page.savesInFlight === 0) state.config = config;
      } catch (_) {
        // The list is already current; the next config_updated brings the record.
      }
      renderAll();
      toast(discard ? 'Partial download discarded' : 'Model deleted');
    } catch (err) {
      toast(errText(err, discard ? 'Failed to discard partial download' : 'Failed to delete model'));
    }
  }

  function onModelAction(event) {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    const id = button.dataset.id;
    switch (button.dataset.action) {
      case 'download': startDownload(id); break;
      case 'cancel': cancelDownload(id); break;
      case 'use': saveSetting({ engine: 'local', local_model_id: id }); break;
      case 'delete': deleteModel(id, false); break;
      case 'discard': deleteModel(id, true); break;
      case 'switch': switchTab('models'); break;
      default: break;
    }
  }

  async function addModelDir(event) {
    event.preventDefault();
    const input = $('model-dir-input');
    const dir = input.value.trim();
    if (!dir) return;
    const dirs = Array.isArray(state.config.model_search_dirs) ? state.config.model_search_dirs : [];
    if (dirs.includes(dir)) {
      toast('Folder already listed');
      return;
    }
    try {
      await savePatch({ model_search_dirs: dirs.concat([dir]) });
      input.value = '';
      await reloadModels();
    } catch (err) {
      toast(errText(err, 'Failed to add folder'));
    }
  }

  async function removeModelDir(index) {
    const dirs = Array.isArray(state.config.model_search_dirs) ? state.config.model_search_dirs : [];
    if (index < 0 || index >= dirs.length) return;
    try {
      await savePatch({ model_search_dirs: dirs.filter((_, i) => i !== index) });
      await reloadModels();
      $('model-dir-input').focus();
    } catch (err) {
      toast(errText(err, 'Failed to remove folder'));
    }
  }

  async function rescanModels() {
    try {
      const list = await request('/api/models/rescan', { method: 'POST' });
      if (Array.isArray(list)) state.models = list;
      renderChrome();
      renderModels();
      renderOverview();
      toast('Rescanned local model folders');
    } catch (err) {
      toast(errText(err, 'Failed to rescan folders'));
    }
  }

  // ---------------------------------------------------------------------------
  // Adding a model file the user already has (no network needed): the file is sent
  // to the program, which checks it against the catalogue's SHA-256 and copies it
  // into the models folder.

  // The catalogue row a file stands for: by its name, else by its exact size (a
  // published model file renamed keeps its size, and no two models share one).
  function modelForFile(file) {
    const rows = state.models.filter((row) => row && row.spec);
    return rows.find((row) => row.spec.id === file.name) ||
      rows.find((row) => Number(row.spec.size_bytes) === file.size) || null;
  }

  async function addModelFile(file) {
    const row = modelForFile(file);
    if (!row) {
      toast(file.name + ' is not one of the models listed here (its name and size match none)');
      return;
    }
    const spec = row.spec;
    if (Number(spec.size_bytes) > 0 && file.size !== Number(spec.size_bytes)) {
      toast(file.name + ' has ' + formatMB(file.size) + '; ' + (spec.name || spec.id) + ' is ' + spec.size_label);
      return;
    }
    // A large file takes a few seconds to copy and check: the button says so meanwhile.
    const button = $('add-model-file-btn');
    const label = button.textContent;
    button.disabled = true;
    button.textContent = 'Adding ' + (spec.name || spec.id) + '…';
    toast('Checking ' + file.name + '…');
    try {
      // The file itself is the body; the browser sends its size as Content-Length.
      const list = await request('/api/models/import?id=' + encodeURIComponent(spec.id), {
        method: 'POST',
        headers: { 'Content-Type': 'application/octet-stream' },
        body: file,
      });
      if (Array.isArray(list)) state.models = list;
      renderChrome();
      renderModels();
      renderOverview();
      toast((spec.name || spec.id) + ' added and verified');
    } catch (err) {
      toast(errText(err, 'Failed to add the model file'));
    } finally {
      button.disabled = false;
      button.textContent = label;
    }
  }

  function onModelFileChosen(event) {
    const input = event.target;
    const file = input.files && input.files[0];
    // Cleared, so that choosing the same file again is seen as a change.
    input.value = '';
    if (file) addModelFile(file);
  }

  // API keys: the cloud key and the AI polish key share one flow.
  const KEY_FLOWS = {
    cloud_api_key: {
      input: 'cloud-api-key',
      fields: [['cloud-endpoint', 'cloud_endpoint'], ['cloud-model', 'cloud_model']],
      saved: 'API key saved in OS Keychain',
      label: 'API key',
      removed: 'API key removed',
      saveFailed: 'Failed to save key',
      removeFailed: 'Failed to remove key',
    },
    ai_api_key: {
      input: 'ai-api-key',
      fields: [['set-ai-endpoint', 'ai_endpoint'], ['set-ai-model', 'ai_model']],
      saved: 'AI Polish key saved in OS Keychain',
      label: 'AI Polish key',
      removed: 'AI Polish key removed',
      saveFailed: 'Failed to save AI key',
      removeFailed: 'Failed to remove AI key',
    },
  };

  function applySecrets(result) {
    if (!result || typeof result !== 'object') return;
    state.secrets = {
      cloud_api_key_set: result.cloud_api_key_set === true,
      ai_api_key_set: result.ai_api_key_set === true,
      // Where each key is kept: without a keychain it lives in the private file.
      cloud_api_key_saved_in: String(result.cloud_api_key_saved_in || ''),
      ai_api_key_saved_in: String(result.ai_api_key_saved_in || ''),
      secrets_file: String(result.secrets_file || ''),
    };
    renderKeyStatus();
  }

  function keyStatus(account) {
    if (state.secrets[account + '_set'] !== true) return '(Not set)';
    return state.secrets[account + '_saved_in'] === 'file' ? '(Saved in private file)' : '(Saved in OS Keychain)';
  }

  function renderKeyStatus() {
    setText($('cloud-key-status'), keyStatus('cloud_api_key'));
    setText($('ai-key-status'), keyStatus('ai_api_key'));
  }

  function savedText(account) {
    const flow = KEY_FLOWS[account];
    if (state.secrets[account + '_saved_in'] !== 'file') return flow.saved;
    return `${flow.label} saved in the private file ${state.secrets.secrets_file}`;
  }

  async function saveKey(account) {
    const flow = KEY_FLOWS[account];
    try {
      const patch = {};
      for (const [id, key] of flow.fields) {
        const value = $(id).value.trim();
        if (value !== String(state.config[key] || '')) patch[key] = value;
      }
      if (Object.keys(patch).length) await savePatch(patch);
      const input = $(flow.input);
      const value = input.value.trim();
      if (!value) {
        toast('Enter an API key first');
        input.focus();
        return;
      }
      const result = await request('/api/secrets', { method: 'POST', body: { account, value, clear: false } });
      applySecrets(result);
      input.value = '';
      toast(savedText(account));
    } catch (err) {
      toast(errText(err, flow.saveFailed));
    }
  }

  async function clearKey(account) {
    const flow = KEY_FLOWS[account];
    try {
      const result = await request('/api/secrets', { method: 'POST', body: { account, value: '', clear: true } });
      applySecrets(result);
      $(flow.input).value = '';
      toast(flow.removed);
    } catch (err) {
      toast(errText(err, flow.removeFailed));
    }
  }

  // ---------------------------------------------------------------------------
  // Dictionary page

  function renderDictionary() {
    if (!state.config) return;
    const dictionary = Array.isArray(state.config.dictionary) ? state.config.dictionary : [];
    const snippets = Array.isArray(state.config.snippets) ? state.config.snippets : [];
    const dictList = $('dict-list');
    keepFocus(dictList, () => {
      dictList.innerHTML = dictionary.length
        ? dictionary.map((entry, index) =>
          '<li class="entry-item"><span class="entry-text"><span class="entry-from">' + escapeHTML(entry.spoken) +
          '</span> <span class="arrow" aria-hidden="true">→</span><span class="visually-hidden"> becomes </span> <strong>' + escapeHTML(entry.written) + '</strong></span>' +
          '<button type="button" class="btn btn-small btn-ghost" data-action="remove" data-index="' + index + '"' +
          ' data-focus-key="dict:' + escapeHTML(entry.id) + '" aria-label="Remove ' + escapeHTML(entry.written) + '">Remove</button></li>').join('')
        : '<li class="empty">No custom terms yet.</li>';
    });
    const snippetList = $('snippet-list');
    keepFocus(snippetList, () => {
      snippetList.innerHTML = snippets.length
        ? snippets.map((entry, index) =>
          '<li class="entry-item"><span class="entry-text"><span class="entry-from">"' + escapeHTML(entry.trigger) +
          '"</span> <span class="arrow" aria-hidden="true">→</span><span class="visually-hidden"> expands to </span> <span class="entry-expansion">' + escapeHTML(entry.expansion) + '</span></span>' +
          '<button type="button" class="btn btn-small btn-ghost" data-action="remove" data-index="' + index + '"' +
          ' data-focus-key="snippet:' + escapeHTML(entry.id) + '" aria-label="Remove snippet ' + escapeHTML(entry.trigger) + '">Remove</button></li>').join('')
        : '<li class="empty">No voice snippets yet.</li>';
    });
  }

  // IDs are the current time in milliseconds; two entries added within the
  // same millisecond get consecutive numbers so that each stays removable.
  function newEntryId(list) {
    let id = Date.now();
    const taken = new Set(list.map((e) => String(e.id)));
    while (taken.has(String(id))) id += 1;
    return String(id);
  }

  function addDictionaryEntry(event) {
    event.preventDefault();
    const written = $('dict-written').value.trim();
    if (!written) {
      $('dict-written').focus();
      return;
    }
    const spoken = $('dict-spoken').value.trim() || written;
    const list = Array.isArray(state.config.dictionary) ? state.config.dictionary : [];
    const entry = { id: newEntryId(list), spoken, written, case_sensitive: false };
    $('dict-spoken').value = '';
    $('dict-written').value = '';
    saveSetting({ dictionary: list.concat([entry]) });
    $('dict-spoken').focus();
  }

  function addSnippet(event) {
    event.preventDefault();
    const trigger = $('snippet-trigger').value.trim();
    const expansion = $('snippet-expansion').value.trim();
    if (!trigger || !expansion) {
      (trigger ? $('snippet-expansion') : $('snippet-trigger')).focus();
      return;
    }
    const list = Array.isArray(state.config.snippets) ? state.config.snippets : [];
    $('snippet-trigger').value = '';
    $('snippet-expansion').value = '';
    saveSetting({ snippets: list.concat([{ id: newEntryId(list), trigger, expansion }]) });
    $('snippet-trigger').focus();
  }

  function removeEntry(key, event, focusAfter) {
    const button = event.target.closest('button[data-action="remove"]');
    if (!button) return;
    const index = Number(button.dataset.index);
    const list = Array.isArray(state.config[key]) ? state.config[key] : [];
    if (!(index >= 0 && index < list.length)) return;
    saveSetting({ [key]: list.filter((_, i) => i !== index) });
    if (!document.contains(button)) $(focusAfter).focus();
  }

  // ---------------------------------------------------------------------------
  // Settings page

  const SELECTS = [
    ['set-trigger-key', 'trigger_key'],
    ['set-cleanup-mode', 'cleanup_mode'],
    ['set-language', 'language'],
    ['set-hud-pos', 'hud_position'],
    ['set-ui-style', 'ui_style'],
    ['set-theme', 'theme'],
    ['set-input-device', 'input_device_id'],
  ];
  const SWITCHES = [
    ['set-double-tap', 'double_tap_hands_free'],
    ['set-smart-chord', 'smart_chord_cancellation'],
    ['set-remove-fillers', 'remove_fillers'],
    ['set-smart-mid-sentence', 'smart_mid_sentence_casing'],
    ['set-auto-paste', 'auto_paste'],
    ['set-restore-clipboard', 'restore_clipboard'],
    ['set-sound-effects', 'sound_effects'],
    ['set-hud-live-words', 'hud_live_words'],
    ['set-autostart', 'launch_at_login'],
    ['set-use-gpu', 'use_gpu'],
    ['set-auto-check-updates', 'auto_check_updates'],
    ['set-experimental-features', 'experimental_features'],
  ];
  // Switches that read as on unless the setting is exactly false.
  const ON_UNLESS_FALSE = new Set(['smart_mid_sentence_casing', 'auto_check_updates']);

  // A field the user is typing in keeps its text until they leave it.
  function setFieldValue(el, value) {
    const text = value == null ? '' : String(value);
    if (document.activeElement !== el && el.value !== text) el.value = text;
  }

  // Keeps a select showing a stored value that its fixed options lack.
  function setSelectValue(select, value, extraLabel) {
    const text = value == null ? '' : String(value);
    let extra = select.querySelector('option[data-extra]');
    const known = Array.from(select.options).some((o) => o.value === text && !o.dataset.extra);
    if (!known) {
      if (!extra) {
        extra = h('option', { dataset: { extra: '1' } });
        select.append(extra);
      }
      extra.value = text;
      extra.textContent = extraLabel(text);
    } else if (extra) {
      extra.remove();
    }
    if (select.value !== text) select.value = text;
  }

  let holdDelayDragging = false;
  let deviceSignature = '';

  function renderSettings() {
    if (!state.config) return;
    const config = state.config;
    for (const [id, key] of SELECTS) {
      if (id === 'set-input-device') continue;
      let value = config[key];
      if (key === 'ui_style') value = value === 'classic' ? 'classic' : 'glass';
      setSelectValue($(id), value, (v) => v + ' (' + v + ')');
    }
    renderDeviceOptions();
    for (const [id, key] of SWITCHES) {
      const on = ON_UNLESS_FALSE.has(key) ? config[key] !== false : config[key] === true;
      if ($(id).checked !== on) $(id).checked = on;
    }
    if (!holdDelayDragging) {
      const delay = Number(config.hold_delay_ms) || 150;
      if (Number($('set-hold-delay').value) !== delay) $('set-hold-delay').value = String(delay);
      setText($('hold-delay-val'), delay + ' ms');
    }
    setFieldValue($('set-ai-endpoint'), config.ai_endpoint);
    setFieldValue($('set-ai-model'), config.ai_model);

    const aiOffered = experimental() || config.cleanup_mode === 'ai_polish';
    const aiOption = $('opt-cleanup-ai-polish');
    setHidden(aiOption, !aiOffered);
    aiOption.disabled = !aiOffered;
    setHidden($('experimental-ai-polish-box'), !aiOffered);
    setText($('cleanup-mode-desc'),
      (CLEANUP_DESCRIPTIONS[config.cleanup_mode] || CLEANUP_DESCRIPTIONS.clean) + (aiOffered ? AI_POLISH_SENTENCE : ''));
    renderKeyStatus();
    renderLanguageHint();
    renderAbout();
    renderSession();
  }

  // The desktop session's facts, as the program said them at start.
  function renderSession() {
    const facts = sessionFacts();
    setHidden($('trigger-shortcut-row'), facts.desktop_shortcut !== true);
    setText($('trigger-shortcut-value'), facts.trigger_description || 'not assigned yet');
    setHidden($('session-card'), !facts.session);
    if (!facts.session) return;
    const list = $('session-facts');
    list.replaceChildren();
    for (const [label, key] of [['Session', 'session'], ['Trigger', 'trigger'], ['Insertion', 'insertion'],
      ['Clipboard', 'clipboard'], ['HUD', 'hud']]) {
      const term = document.createElement('dt');
      term.textContent = label;
      const value = document.createElement('dd');
      value.textContent = facts[key] || '';
      list.append(term, value);
    }
  }

  function renderDeviceOptions() {
    const select = $('set-input-device');
    const current = String(state.config.input_device_id || '');
    const devices = Array.isArray(state.devices) ? state.devices : [];
    const signature = JSON.stringify([current, devices]);
    if (signature === deviceSignature) return;
    deviceSignature = signature;
    const options = [h('option', { value: '' }, 'System Default Microphone')];
    for (const device of devices) {
      options.push(h('option', { value: device.id }, (device.name || device.id) + (device.is_default ? ' (Default)' : '')));
    }
    if (current && !devices.some((d) => d.id === current)) {
      options.push(h('option', { value: current }, 'Saved microphone (not connected)'));
    }
    select.replaceChildren(...options);
    select.value = current;
  }

  async function refreshDevices() {
    try {
      const list = await request('/api/audio/devices');
      if (Array.isArray(list)) {
        state.devices = list;
        if (state.config) renderDeviceOptions();
      }
    } catch (_) {
      // The previous list stays.
    }
  }

  function renderLanguageHint() {
    if (!state.config || !state.runtime) return;
    const config = state.config;
    const runtime = state.runtime;
    const hint = $('set-language-hint');
    const language = String(config.language || '').trim().toLowerCase();
    let content = null;
    let tone = '';
    if (config.engine === 'local' && runtime.active_model_multilingual === false) {
      if (!(language === 'en' && runtime.has_multilingual_model !== true)) {
        tone = language !== 'en' ? 'hint-warning' : '';
        if (runtime.has_multilingual_model === true) {
          content = [
            h('span', null, 'The active model ', h('span', { class: 'mono' }, config.local_model_id || ''),
              ' is English-only. Choose a multilingual model to dictate in other languages.'),
            h('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'models' } }, 'Choose Multilingual Model'),
          ];
        } else {
          content = [
            h('span', null, 'English-only model active. Download Base (Multilingual, 141 MB) or Large v3 Turbo to dictate in 99 languages and unlock the menu bar Language switcher.'),
            h('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'models' } }, 'Download Multilingual Model'),
          ];
        }
      }
    } else if (runtime.language_menu_unlocked === true) {
      tone = 'hint-success';
      content = [h('span', null, 'Multilingual model ready: the Language switcher of the menu bar item is available.')];
    }
    const signature = content ? tone + '|' + content.map((n) => n.textContent).join('|') : '';
    if (hint.dataset.signature === signature) return;
    hint.dataset.signature = signature;
    hint.className = 'hint' + (tone ? ' ' + tone : '');
    if (content) hint.replaceChildren(...content);
    else hint.replaceChildren();
    setHidden(hint, !content);
  }

  function renderAbout() {
    setText($('about-version'), state.version ? 'v' + state.version : '');
    setText($('about-copyright'), state.copyright || '');
    const status = versionStatus();
    let text = 'Up to date';
    if (status && status.mode === 'soft_update') text = 'Update available: v' + (status.latest_version || '');
    else if (status && status.blocking) text = status.title || 'Blocked';
    setText($('about-policy-status'), text);
  }

  async function detectOllama() {
    const endpoint = $('set-ai-endpoint').value.trim();
    try {
      const result = await request('/api/ai/ollama-models?endpoint=' + encodeURIComponent(endpoint));
      const names = result && Array.isArray(result.models) ? result.models.filter((n) => typeof n === 'string') : [];
      $('ollama-models-list').replaceChildren(...names.map((name) => h('option', { value: name })));
      if (!names.length) {
        toast('No running Ollama instance found');
        return;
      }
      const modelField = $('set-ai-model');
      if (!modelField.value.trim()) modelField.value = names[0];
      try {
        await savePatch({
          ai_endpoint: endpoint || state.config.ai_endpoint,
          ai_model: modelField.value.trim(),
        });
      } catch (err) {
        toast(errText(err, 'Failed to save settings'));
        return;
      }
      // After the save's own toast, so that what was found is what stays on screen.
      toast('Found ' + names.length + ' Ollama model(s): ' + names[0]);
    } catch (err) {
      toast(errText(err, 'Failed to detect Ollama'));
    }
  }

  // ---------------------------------------------------------------------------
  // Rendering everything

  function renderAll() {
    if (!state.config || !state.runtime) return;
    applyAppearance();
    renderChrome();
    renderVersionNotices();
    renderUpdateConsent();
    renderOverview();
    renderHistory();
    renderModels();
    renderDictionary();
    renderSettings();
  }

  // ---------------------------------------------------------------------------
  // Event stream

  function openEvents() {
    const source = new EventSource('/api/events?token=' + encodeURIComponent(token));
    let connectedBefore = false;
    source.addEventListener('open', () => {
      if (connectedBefore) reloadModels().catch(() => {});
      connectedBefore = true;
    });
    const on = (type, handler) => source.addEventListener(type, (event) => {
      let data;
      try {
        data = JSON.parse(event.data);
      } catch (_) {
        return;
      }
      handler(data);
    });

    on('state', (data) => {
      if (!data || typeof data !== 'object') return;
      const first = !state.runtime;
      state.runtime = data;
      if (first) {
        renderAll();
        return;
      }
      renderChrome();
      renderVersionNotices();
      renderUpdateConsent();
      renderOverview();
      renderLanguageHint();
      renderAbout();
      renderSession();
    });
    on('permissions', (data) => {
      if (!state.runtime || !data) return;
      state.runtime.permissions = data;
      renderChrome();
      renderOverview();
    });
    on('config_updated', (data) => {
      if (page.savesInFlight > 0 || !data || typeof data !== 'object') return;
      state.config = data;
      renderAll();
    });
    on('history_added', (entry) => {
      if (entry && typeof entry === 'object') {
        state.history = [entry].concat(state.history.filter((e) => e.id !== entry.id));
        renderOverview();
        renderHistory();
      }
      request('/api/history').then(applyHistory).catch(() => {});
    });
    on('model_progress', onModelProgress);
    on('version_status', (data) => {
      if (!state.runtime || !data) return;
      state.runtime.version_status = data;
      renderVersionNotices();
      renderUpdateConsent();
      renderSettings();
    });
    on('levels', onLevels);
  }

  function onModelProgress(event) {
    if (!event || typeof event !== 'object') return;
    const row = modelRow(event.model_id);
    if (row) {
      row.downloading = !event.done;
      row.progress = Number(event.progress) || 0;
      if (typeof event.downloaded === 'number') {
        row.downloaded = event.downloaded;
        if (event.done && event.error && event.downloaded > 0) row.partial_bytes = event.downloaded;
      }
      if (Number(event.total_bytes) > 0) row.total_bytes = event.total_bytes;
    }
    if (event.done && !event.error) {
      if (row) {
        row.installed = true;
        delete row.partial_bytes;
      }
      toast(((row && row.spec.name) || event.model_id) + ' installed');
    } else if (event.done && event.error) {
      toast(String(event.error).includes('context canceled')
        ? 'Download paused (progress kept)'
        : 'Download paused: ' + event.error);
      reloadModels().catch(() => {});
    }
    renderChrome();
    renderModels();
    renderOverview();
  }

  // ---------------------------------------------------------------------------
  // Wiring

  function wire() {
    darkScheme.addEventListener('change', onSchemeChange);

    for (const btn of document.querySelectorAll('.nav-btn')) {
      btn.addEventListener('click', () => switchTab(btn.dataset.tab));
    }
    $('pill-perms').addEventListener('click', () => {
      page.forceShowSetup = true;
      switchTab('home');
      renderOverview();
      $('setup-card').scrollIntoView({ block: 'nearest' });
    });

    $('soft-update-action').addEventListener('click', openUpdateURL);
    $('hard-update-btn').addEventListener('click', openUpdateURL);
    $('soft-update-dismiss').addEventListener('click', () => {
      page.softBannerDismissed = true;
      setHidden($('soft-update-banner'), true);
    });
    $('hard-recheck-btn').addEventListener('click', recheckVersion);
    $('recheck-version-btn').addEventListener('click', recheckVersion);
    $('consent-updates-on').addEventListener('click', () =>
      saveSetting({ auto_check_updates: true, update_check_prompted: true }));
    $('consent-updates-off').addEventListener('click', () =>
      saveSetting({ auto_check_updates: false, update_check_prompted: true }));

    // Overview
    $('dismiss-setup-btn').addEventListener('click', () => {
      page.forceShowSetup = false;
      saveSetting({ onboarding_completed: true });
    });
    $('grant-mic-btn').addEventListener('click', () => requestPermission('microphone'));
    $('grant-ax-btn').addEventListener('click', () => requestPermission('accessibility'));
    $('setup-model-actions').addEventListener('click', onModelAction);
    $('mic-test-btn').addEventListener('click', toggleMicTest);
    $('insertion-test-btn').addEventListener('click', testInsertion);
    $('trigger-shortcut-btn').addEventListener('click', changeTriggerShortcut);
    $('scratch-copy-btn').addEventListener('click', () => {
      const text = $('scratchpad').value;
      if (text.trim()) copyText(text, 'Copied text', 'Copy failed');
    });
    $('scratch-clear-btn').addEventListener('click', () => {
      $('scratchpad').value = '';
      $('scratchpad').focus();
    });
    $('view-all-history-btn').addEventListener('click', () => switchTab('history'));
    $('recent-list').addEventListener('click', onHistoryListClick);

    // History
    $('history-search').addEventListener('input', renderHistory);
    $('history-list').addEventListener('click', onHistoryListClick);
    $('export-md-btn').addEventListener('click', () => exportHistory('md'));
    $('export-json-btn').addEventListener('click', () => exportHistory('json'));
    $('clear-history-btn').addEventListener('click', clearHistory);

    // Models
    $('engine-selector').addEventListener('click', (event) => {
      const btn = event.target.closest('[data-engine]');
      if (btn && state.config && btn.dataset.engine !== state.config.engine) selectEngine(btn.dataset.engine);
    });
    $('cloud-endpoint').addEventListener('change', () => saveSetting({ cloud_endpoint: $('cloud-endpoint').value.trim() }));
    $('cloud-model').addEventListener('change', () => saveSetting({ cloud_model: $('cloud-model').value.trim() }));
    $('cloud-key-form').addEventListener('submit', (event) => {
      event.preventDefault();
      saveKey('cloud_api_key');
    });
    $('clear-cloud-key-btn').addEventListener('click', () => clearKey('cloud_api_key'));
    $('rescan-models-btn').addEventListener('click', rescanModels);
    $('add-model-file-btn').addEventListener('click', () => $('model-file-input').click());
    $('model-file-input').addEventListener('change', onModelFileChosen);
    $('model-dir-form').addEventListener('submit', addModelDir);
    $('model-search-dirs-list').addEventListener('click', (event) => {
      const btn = event.target.closest('button[data-action="remove-dir"]');
      if (btn) removeModelDir(Number(btn.dataset.index));
    });
    $('models-grid').addEventListener('click', onModelAction);

    // Dictionary
    $('dict-form').addEventListener('submit', addDictionaryEntry);
    $('snippet-form').addEventListener('submit', addSnippet);
    $('dict-list').addEventListener('click', (event) => removeEntry('dictionary', event, 'dict-spoken'));
    $('snippet-list').addEventListener('click', (event) => removeEntry('snippets', event, 'snippet-trigger'));

    // Settings
    for (const [id, key] of SELECTS) {
      $(id).addEventListener('change', () => saveSetting({ [key]: $(id).value }));
    }
    for (const [id, key] of SWITCHES) {
      $(id).addEventListener('change', () => {
        const patch = { [key]: $(id).checked };
        if (key === 'auto_check_updates') patch.update_check_prompted = true;
        saveSetting(patch);
      });
    }
    const slider = $('set-hold-delay');
    slider.addEventListener('input', () => {
      holdDelayDragging = true;
      setText($('hold-delay-val'), slider.value + ' ms');
    });
    slider.addEventListener('change', () => {
      holdDelayDragging = false;
      saveSetting({ hold_delay_ms: Number(slider.value) });
    });
    $('set-ai-endpoint').addEventListener('change', () => saveSetting({ ai_endpoint: $('set-ai-endpoint').value.trim() }));
    $('set-ai-model').addEventListener('change', () => saveSetting({ ai_model: $('set-ai-model').value.trim() }));
    $('detect-ollama-btn').addEventListener('click', detectOllama);
    $('ai-key-form').addEventListener('submit', (event) => {
      event.preventDefault();
      saveKey('ai_api_key');
    });
    $('clear-ai-key-btn').addEventListener('click', () => clearKey('ai_api_key'));
    $('set-language-hint').addEventListener('click', (event) => {
      if (event.target.closest('button[data-action="models"]')) switchTab('models');
    });
  }

  // ---------------------------------------------------------------------------
  // Start

  async function start() {
    applyAppearance();
    wire();
    try {
      const boot = await request('/api/bootstrap');
      state.version = boot.version || '';
      state.copyright = boot.copyright || '';
      state.config = boot.config || null;
      state.runtime = boot.state || null;
      if (boot.stats) state.stats = boot.stats;
      state.history = Array.isArray(boot.history) ? boot.history : [];
      state.models = Array.isArray(boot.models) ? boot.models : [];
      state.devices = Array.isArray(boot.devices) ? boot.devices : [];
      if (boot.secrets) applySecrets(boot.secrets);
      renderAll();
      document.body.dataset.ready = '1';
      openEvents();
    } catch (err) {
      console.error('Orvane init error:', err);
    }
  }

  start();
})();
