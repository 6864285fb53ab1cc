// The window's whole interface logic. Every fact comes from the engine through
// window.vornek.invoke and every change is made by a command; the page keeps only a few
// per-site preferences of its own in local storage.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  // ---- constants ---------------------------------------------------------------------------

  const FALLBACK_PHP = ['8.5.5', '8.4.20', '8.3.30', '8.2.28', '8.1.32', '8.0.30', '7.4.33',
    '7.3.33', '7.2.34', '7.1.33', '7.0.33', '5.6.40'];
  const FALLBACK_WP = ['latest', '6.8.2', '6.7.2', '6.6.2', '6.5.5', '6.4.3', '6.3.4', '6.0.9',
    '5.9.10', '5.8.10', '5.6.14', '5.0.21', '4.9.26'];
  const TLD_SUGGESTIONS = ['.local', '.test', '.localhost', '.site', '.wp'];
  const REPROBE_DELAYS = [1200, 2500, 5000];
  const TOAST_MS = 3000;
  const NOT_INDEXED = 'Not in the index — will be downloaded directly if it exists.';
  const MAX_LIST = 238;

  const ICON_PLAY = '<svg viewBox="0 0 24 24" fill="currentColor"><path d="M8 5.5v13a1 1 0 0 0 1.5.86l10.5-6.5a1 1 0 0 0 0-1.72L9.5 4.64A1 1 0 0 0 8 5.5z"/></svg>';
  const ICON_PAUSE = '<svg viewBox="0 0 24 24" fill="currentColor"><rect x="6" y="5" width="4" height="14" rx="1"/><rect x="14" y="5" width="4" height="14" rx="1"/></svg>';

  // ---- page state --------------------------------------------------------------------------

  let sites = [];
  let sel = null;
  // The engine's text when the site list could not be read and there was no list to keep.
  let listError = null;
  const accessById = new Map();
  let filter = '';
  let PHP_VERSIONS = FALLBACK_PHP.slice();
  let WP_VERSIONS = FALLBACK_WP.slice();
  const DB_VERSIONS = {};
  let BLUEPRINTS = [];
  const adminUsersById = new Map();
  // Sites whose Mailpit this page started and has not stopped: only those are offered "Stop".
  const mailpitRunning = new Set();
  let activeTab = 'overview';

  // ---- text helpers ------------------------------------------------------------------------

  /** Escapes text for markup: every attribute the page writes is double-quoted, but the
      apostrophe is escaped as well so no placement can ever be broken out of. */
  function esc(value) {
    return String(value).replace(/[&<>"']/g, (c) => ({
      '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
    })[c]);
  }

  /** The text a user sees for a failed call. */
  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e === 'object' && 'kind' in e) {
      return (typeof e.detail === 'string' && e.detail !== '') ? e.detail : String(e.kind);
    }
    if (e instanceof Error) return e.message || String(e);
    try {
      const json = JSON.stringify(e);
      return json === undefined ? String(e) : json;
    } catch (_) {
      return String(e);
    }
  }

  const completeGroups = (text, min, max) => {
    const t = String(text == null ? '' : text).trim();
    if (!/^\d+(\.\d+)*$/.test(t)) return false;
    const n = t.split('.').length;
    return n >= min && n <= max;
  };
  const isCompletePhp = (v) => completeGroups(v, 3, 3);
  const isCompleteWp = (v) => completeGroups(v, 2, 4);

  function slugOf(name) {
    const s = String(name).trim().toLowerCase().replace(/[^a-z0-9-]+/g, '-').replace(/^-+|-+$/g, '');
    return s || 'my-blog';
  }
  function extensionOf(text) {
    const e = String(text).trim().toLowerCase().replace(/^\.+|\.+$/g, '');
    return e ? '.' + e : '.local';
  }
  const domainFor = (name, ext) => slugOf(name) + extensionOf(ext);

  const dbLabel = (s) => (s.dbEngine === 'mysql' ? 'MySQL ' : 'MariaDB ') + s.dbVersion;
  const webLabel = (s) => (s.webServer === 'apache' ? 'Apache' : 'nginx');
  const wpLabel = (s) => (s.wpVersion && s.wpVersion !== '—' ? 'WordPress ' + s.wpVersion : '—');

  // ---- command bridge ----------------------------------------------------------------------

  /** A failure that has already been shown to the user; handlers let it end quietly. */
  class Shown extends Error {
    constructor(cause) { super(errText(cause)); this.cause = cause; }
  }

  function invoke(name, args) {
    try {
      return Promise.resolve(window.vornek.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  async function call(name, args) {
    try {
      return await invoke(name, args);
    } catch (e) {
      toast(errText(e), 'err');
      throw new Shown(e);
    }
  }

  /** Wraps an event handler so a failure already toasted ends it without noise, while a
      fault of the page itself still reaches the console. */
  function guard(fn) {
    return (...args) => {
      Promise.resolve().then(() => fn(...args)).catch((e) => {
        if (!(e instanceof Shown)) console.error('vornek page:', e);
      });
    };
  }
  const on = (el, type, fn) => el.addEventListener(type, guard(fn));

  // ---- local storage -----------------------------------------------------------------------

  function readPref(key) {
    try { return window.localStorage.getItem(key); } catch (_) { return null; }
  }
  function writePref(key, value) {
    try { window.localStorage.setItem(key, value); } catch (_) { /* storage off: skipped */ }
  }
  const oneClickOn = (id) => readPref('vornek.oneclick.' + id) === '1';
  const rememberedAdmin = (id) => readPref('vornek.admin.' + id) || '';

  // ---- toast -------------------------------------------------------------------------------

  let toastTimer = null;
  function toast(message, kind, duration) {
    const el = $('toast');
    clearTimeout(toastTimer);
    toastTimer = null;
    $('toastText').innerHTML = esc(message);
    const ms = duration === undefined || duration === null ? TOAST_MS : duration;
    // A message that stays up stands for work still going on: its dot turns into a spinner.
    el.className = 'toast show' + (kind ? ' ' + kind : '') + (ms === 0 && !kind ? ' busy' : '');
    placeToast();
    if (ms !== 0) {
      toastTimer = setTimeout(() => { el.className = 'toast' + (kind ? ' ' + kind : ''); }, ms);
    }
  }

  /** The open dialogs, the topmost last. */
  const dialogStack = [];
  const openDialogs = () => dialogStack.filter((d) => d.open);

  // The toast lives in the top layer as a manual popover; showing it again puts it above a
  // dialog opened after it. Where the platform has no popovers it stays an ordinary fixed
  // element, as before.
  function raiseToast() {
    const el = $('toast');
    if (typeof el.showPopover !== 'function') return;
    try {
      if (el.matches(':popover-open')) el.hidePopover();
      el.showPopover();
    } catch (_) { /* not in the document yet */ }
  }

  /** Keeps the toast clear of an open dialog: below it when there is room, else above it. */
  function placeToast() {
    const el = $('toast');
    el.style.top = '';
    el.style.bottom = '';
    const open = openDialogs();
    if (open.length === 0) return;
    const box = open[open.length - 1].getBoundingClientRect();
    const t = el.getBoundingClientRect();
    const gap = 8;
    if (t.top >= box.bottom + gap || t.bottom <= box.top - gap) return;
    if (window.innerHeight - box.bottom >= t.height + 2 * gap) {
      el.style.bottom = Math.max(gap, (window.innerHeight - box.bottom - t.height) / 2) + 'px';
    } else if (box.top >= t.height + 2 * gap) {
      el.style.bottom = 'auto';
      el.style.top = Math.max(gap, (box.top - t.height) / 2) + 'px';
    }
  }

  function onProgress(event) {
    // The payload is the progress record itself; a wrapper object carrying it is unwrapped.
    const p = event && event.payload && typeof event.payload === 'object' ? event.payload : event;
    if (!p || typeof p !== 'object') return;
    let text = p.action ? String(p.action) : 'Working';
    if (p.label) text += ' ' + p.label;
    if (p.done) {
      toast(text, 'ok', 5000);
    } else if (typeof p.percent === 'number') {
      toast(text + ' ' + p.percent + '%', null, 0);
    } else {
      toast(text + '…', null, 0);
    }
  }

  // ---- busy buttons ------------------------------------------------------------------------

  function setBusy(btn, label) {
    if (!btn.dataset.idle) btn.dataset.idle = btn.innerHTML;
    btn.disabled = true;
    btn.innerHTML = '<span class="spinner"></span>' + esc(label);
  }
  function clearBusy(btn) {
    if (btn.dataset.idle) btn.innerHTML = btn.dataset.idle;
    delete btn.dataset.idle;
    btn.disabled = false;
  }

  // ---- site records ------------------------------------------------------------------------

  const siteById = (id) => sites.find((s) => s.id === id) || null;

  function patchSite(view) {
    const i = sites.findIndex((s) => s.id === view.id);
    if (i >= 0) sites[i] = view; else sites.push(view);
    if (sel && sel.id === view.id) sel = view;
    render();
  }

  function select(site) {
    sel = site;
    render();
    if (site) probe(site.id);
  }

  async function refresh() {
    try {
      const listed = await call('list_sites');
      sites = Array.isArray(listed) ? listed : [];
      listError = null;
      // The list carries a site's warning only once, when the program itself did something to
      // the site, such as undoing an operation that a crash cut short. The banner shows only
      // for running sites, so the note is shown here or never.
      const notes = [];
      for (const s of sites) {
        for (const w of Array.isArray(s.warnings) ? s.warnings : []) notes.push(s.name + ': ' + w);
      }
      if (notes.length > 0) toast(notes.join(' · '), 'warn', 15000);
    } catch (e) {
      // Already toasted. The rows shown before stay: an empty list would tell the user their
      // sites are gone when only the question failed. With no rows to keep, the failure takes
      // the list's place, with a way to ask again, since the toast is gone in seconds.
      if (sites.length === 0) listError = errText(e instanceof Shown ? e.cause : e);
    }
    sel = sel ? siteById(sel.id) : null;
    render();
    if (sel) probe(sel.id);
  }

  // ---- rendering ---------------------------------------------------------------------------

  function render() {
    renderList();
    renderDetail();
  }

  function renderList() {
    const running = sites.filter((s) => s.status === 'running').length;
    $('runningCount').textContent = running + ' running · ' + sites.length + ' total';
    $('runningDot').classList.toggle('on', running > 0);
    const list = $('siteList');
    if (sites.length === 0 && listError !== null) {
      list.innerHTML = '<div class="list-empty list-error"><p>The sites could not be read.</p>' +
        '<p class="err-detail" id="listError">' + esc(listError) + '</p>' +
        '<button class="small-btn" id="listRetry">Try again</button></div>';
      return;
    }
    if (sites.length === 0) {
      list.innerHTML = '<div class="list-empty"><p>No sites yet.</p><p>Click <b>New</b> to create one.</p></div>';
      return;
    }
    const shown = filter ? sites.filter((s) => String(s.name).toLowerCase().includes(filter)) : sites;
    if (shown.length === 0) {
      list.innerHTML = '<div class="list-empty"><p class="no-match">No sites match “' + esc(filter) + '”.</p></div>';
      return;
    }
    list.innerHTML = shown.map((s) => {
      const status = ['running', 'starting', 'error'].includes(s.status) ? ' ' + s.status : '';
      const selected = sel && sel.id === s.id ? ' selected' : '';
      return '<button class="site-row' + selected + '" data-id="' + esc(s.id) + '" title="' + esc(s.name) + '">' +
        '<span class="dot' + status + '"></span>' +
        '<span class="site-text"><span class="site-name">' + esc(s.name) + '</span>' +
        '<span class="site-domain">' + esc(s.domain) + '</span></span></button>';
    }).join('');
  }

  const PILL = { running: 'Running', starting: 'Starting…', error: 'Error' };

  function renderDetail() {
    $('emptyState').hidden = !!sel;
    $('detailView').hidden = !sel;
    if (!sel) return;
    const s = sel;
    $('dvName').textContent = s.name;
    $('dvName').title = s.name;
    const pill = $('dvPill');
    pill.textContent = PILL[s.status] || 'Stopped';
    pill.className = 'pill' + (PILL[s.status] ? ' ' + s.status : '');
    const link = $('dvDomain');
    link.textContent = s.domain;
    link.href = s.url || '#';
    link.title = s.url || s.domain;

    const toggle = $('toggleBtn');
    if (!toggle.dataset.idle) {
      const running = s.status === 'running';
      toggle.className = 'btn ' + (running ? 'danger' : 'primary');
      $('toggleIcon').innerHTML = running ? ICON_PAUSE : ICON_PLAY;
      $('toggleLabel').textContent = running ? 'Stop site' : (s.status === 'starting' ? 'Starting…' : 'Start site');
      toggle.disabled = s.status === 'starting';
    }

    $('ov-domain').textContent = s.domain;
    $('ov-https').checked = !!s.https;
    $('ov-scheme').textContent = s.https ? 'HTTPS · local CA' : 'HTTP';
    $('ovTrustBtn').hidden = !s.https;
    $('ov-php').textContent = 'PHP ' + s.phpVersion;
    $('ov-web').textContent = webLabel(s);
    $('ov-db').textContent = dbLabel(s);
    $('ov-wp').textContent = wpLabel(s);
    $('ov-xdebug').checked = !!s.xdebugEnabled;
    $('tools-xdebug').checked = !!s.xdebugEnabled;
    $('ov-xdebug-label').textContent = s.xdebugEnabled ? 'On' : 'Off';
    renderOneClick(s);

    // What an outside client needs: the names and port the site's server really uses.
    $('db-name').textContent = s.dbName;
    $('db-user').textContent = s.dbUser;
    $('db-pass').textContent = s.dbUser;
    $('db-port').textContent = String(s.dbPort);
    $('db-ver').textContent = dbLabel(s);
    // Mailpit is one of the site's servers: a site that is not running has none to stop.
    if (s.status !== 'running') mailpitRunning.delete(s.id);
    $('mailpitStopBtn').hidden = !mailpitRunning.has(s.id);

    renderTabs();
    renderBanner();
  }

  function renderTabs() {
    for (const tab of document.querySelectorAll('.tab')) {
      const active = tab.dataset.tab === activeTab;
      tab.classList.toggle('active', active);
      tab.setAttribute('aria-selected', active ? 'true' : 'false');
      $('pane-' + tab.dataset.tab).hidden = !active;
    }
  }

  function renderBanner() {
    const banner = $('accessBanner');
    const s = sel;
    const report = s ? accessById.get(s.id) : undefined;
    const running = s ? (report ? !!report.running : s.status === 'running') : false;
    let messages = [];
    if (s) {
      if (report) {
        if (report.ok) {
          // A clean report supersedes whatever the last operation warned about.
          s.warnings = [];
        } else {
          messages = Array.isArray(report.messages) ? report.messages : [];
        }
      } else {
        messages = Array.isArray(s.warnings) ? s.warnings : [];
      }
    }
    if (!running || messages.length === 0) {
      banner.hidden = true;
      $('accessTitle').textContent = '';
      $('accessList').innerHTML = '';
      return;
    }
    $('accessTitle').textContent = (s.url || s.domain) + ' will not load yet';
    $('accessList').innerHTML = messages.map((m) => '<li>' + esc(m) + '</li>').join('');
    $('accessFix').hidden = false;
    banner.hidden = false;
  }

  // ---- reachability ------------------------------------------------------------------------

  async function probe(id, attempt) {
    const tries = attempt || 0;
    let report;
    try {
      report = await invoke('site_access', { id });
    } catch (e) {
      console.warn('site_access failed for site ' + id + ': ' + errText(e));
      return;
    }
    accessById.set(id, report);
    if (sel && sel.id === id) renderBanner();
    if (report && report.running && !report.ok && tries < REPROBE_DELAYS.length) {
      setTimeout(() => { probe(id, tries + 1); }, REPROBE_DELAYS[tries]);
    }
  }

  /** Forgets the stored report of a site whose servers were just stopped or started, and
      asks for a fresh one: what the old report said was about servers that are gone. */
  function reprobe(id) {
    accessById.delete(id);
    probe(id);
  }

  async function fixAccess() {
    if (!sel) return;
    const s = sel;
    const btn = $('accessFix');
    setBusy(btn, 'Fixing…');
    try {
      const report = await call('fix_site_access', { id: s.id });
      accessById.set(s.id, report);
      s.warnings = [];
      if (sel && sel.id === s.id) renderBanner();
      if (report && report.ok) toast('Site is reachable now', 'ok');
      else toast('Some things still need attention', 'err');
    } finally {
      clearBusy(btn);
    }
  }

  // ---- start and stop ----------------------------------------------------------------------

  async function startStop(site) {
    if (!site) return;
    const wasRunning = site.status === 'running';
    const btn = $('toggleBtn');
    if (!wasRunning) {
      site.status = 'starting';
      render();
    } else if (sel && sel.id === site.id) {
      setBusy(btn, 'Stopping…');
    }
    try {
      const view = await call(wasRunning ? 'stop_site' : 'start_site', { id: site.id });
      if (btn.dataset.idle) clearBusy(btn);
      patchSite(view);
      toast(wasRunning ? 'Site stopped' : 'Site started', 'ok');
      reprobe(view.id);
    } catch (e) {
      if (btn.dataset.idle) clearBusy(btn);
      await refresh();
      throw e;
    }
  }

  // ---- quick actions -----------------------------------------------------------------------

  async function openUrl(url) {
    await call('open_url', { url });
  }

  function renderOneClick(s) {
    const on = oneClickOn(s.id);
    $('ov-oneclick').checked = on;
    $('ov-admin-user').hidden = !on;
    $('ov-oneclick-hint').textContent = on ? 'WP Admin opens signed in as this user' : 'Open WP Admin already logged in';
    if (on) {
      const cached = adminUsersById.get(s.id);
      const remembered = rememberedAdmin(s.id);
      fillAdminPicker(s.id, cached || (remembered ? [remembered] : []));
    }
  }

  function fillAdminPicker(id, logins) {
    let remembered = rememberedAdmin(id);
    if (!remembered && logins.length > 0) {
      remembered = logins[0];
      writePref('vornek.admin.' + id, remembered);
    }
    $('ov-admin-user').innerHTML = logins.map((l) =>
      '<option value="' + esc(l) + '"' + (l === remembered ? ' selected' : '') + '>' + esc(l) + '</option>').join('');
  }

  async function switchOneClick() {
    const box = $('ov-oneclick');
    const s = sel;
    if (!s) return;
    if (!box.checked) {
      writePref('vornek.oneclick.' + s.id, '0');
      render();
      return;
    }
    box.disabled = true;
    try {
      const logins = await call('list_admin_users', { id: s.id });
      adminUsersById.set(s.id, logins);
      writePref('vornek.oneclick.' + s.id, '1');
      fillAdminPicker(s.id, logins);
      render();
      toast('One-click admin on', 'ok');
    } catch (e) {
      box.checked = false;
      writePref('vornek.oneclick.' + s.id, '0');
      throw e;
    } finally {
      box.disabled = false;
    }
  }

  async function loadAdminUsersForPicker() {
    const s = sel;
    if (!s || adminUsersById.has(s.id)) return;
    try {
      const logins = await invoke('list_admin_users', { id: s.id });
      adminUsersById.set(s.id, logins);
      if (sel && sel.id === s.id) fillAdminPicker(s.id, logins);
    } catch (_) {
      // The picker keeps the remembered login; the list is read again on the next press.
    }
  }

  async function wpAdmin() {
    const s = sel;
    if (!s) return;
    if (!oneClickOn(s.id)) {
      await openUrl(s.adminUrl);
      return;
    }
    const btn = $('wpAdminBtn');
    btn.disabled = true;
    try {
      let url;
      try {
        url = await invoke('wp_admin_login', { id: s.id, user: rememberedAdmin(s.id) || null });
        await invoke('open_url', { url });
      } catch (e) {
        console.warn('one-click login failed: ' + errText(e));
        toast('Opening the login form — ' + errText(e), 'err');
        await openUrl(s.adminUrl);
      }
    } finally {
      btn.disabled = false;
    }
  }

  async function setXdebug(on) {
    const s = sel;
    if (!s) return;
    const show = (v) => {
      $('ov-xdebug').checked = v;
      $('tools-xdebug').checked = v;
      $('ov-xdebug-label').textContent = v ? 'On' : 'Off';
    };
    show(on);
    try {
      await call('set_xdebug', { id: s.id, on });
      s.xdebugEnabled = on;
      toast('Xdebug ' + (on ? 'enabled' : 'disabled'), 'ok');
    } catch (e) {
      show(!!s.xdebugEnabled);
      throw e;
    }
  }

  async function openMailpit() {
    if (!sel) return;
    const s = sel;
    const url = await call('open_mailpit', { id: s.id });
    mailpitRunning.add(s.id);
    if (sel && sel.id === s.id) $('mailpitStopBtn').hidden = false;
    await openUrl(url);
    toast('Mailpit opened', 'ok');
  }

  async function stopMailpit() {
    if (!sel) return;
    const s = sel;
    await call('stop_mailpit', { id: s.id });
    mailpitRunning.delete(s.id);
    if (sel && sel.id === s.id) {
      // The button goes away under the focus; the one beside it takes it.
      const had = document.activeElement === $('mailpitStopBtn');
      $('mailpitStopBtn').hidden = true;
      if (had) $('mailpitBtn').focus();
    }
    toast('Mailpit stopped', 'ok');
  }

  async function openAdminer() {
    if (!sel) { toast('Select a site first'); return; }
    const url = await call('enable_adminer', { siteId: sel.id });
    await openUrl(url);
    toast('Adminer opened', 'ok');
  }

  // ---- modal dialogs -----------------------------------------------------------------------

  // Both dialogs are the platform's modal <dialog>: while one is open the rest of the page is
  // inert, so no key or click reaches the controls behind it.
  const openers = new Map();
  // The floating lists that are shown, each with the function that closes it.
  const shownLists = new Map();

  /** Focuses el again, or, for a site row that was drawn anew meanwhile, that site's new row. */
  function focusBack(el) {
    if (!el) return;
    let target = el;
    if (!target.isConnected && target.classList.contains('site-row')) {
      target = $('siteList').querySelector('.site-row[data-id="' + CSS.escape(el.dataset.id) + '"]');
    }
    if (target && target.isConnected) target.focus({ preventScroll: true });
  }

  function showModal(dlg) {
    const active = document.activeElement;
    openers.set(dlg, active && active !== document.body && !dlg.contains(active) ? active : null);
    if (!dlg.open) dlg.showModal();
    const i = dialogStack.indexOf(dlg);
    if (i >= 0) dialogStack.splice(i, 1);
    dialogStack.push(dlg);
    raiseToast();
    placeToast();
  }

  function hideModal(dlg) {
    // A list still open in the dialog goes with it, and stops following the window.
    for (const [list, hide] of Array.from(shownLists)) if (dlg.contains(list)) hide();
    if (dlg.open) dlg.close();
    const i = dialogStack.indexOf(dlg);
    if (i >= 0) dialogStack.splice(i, 1);
    const opener = openers.get(dlg);
    openers.delete(dlg);
    focusBack(opener);
    placeToast();
  }

  /** The controls Tab moves between inside a dialog, in document order. */
  function tabStops(dlg) {
    return Array.from(dlg.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
      .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0);
  }

  /** Keeps Tab and Shift+Tab inside the dialog, and lets Enter in a field confirm it. */
  function modalKeys(dlg, confirm) {
    dlg.addEventListener('keydown', (e) => {
      if (e.key === 'Tab') {
        const stops = tabStops(dlg);
        if (stops.length === 0) { e.preventDefault(); return; }
        const i = stops.indexOf(document.activeElement);
        if (e.shiftKey && i <= 0) {
          e.preventDefault();
          stops[stops.length - 1].focus();
        } else if (!e.shiftKey && (i < 0 || i === stops.length - 1)) {
          e.preventDefault();
          stops[0].focus();
        }
      } else if (e.key === 'Enter' && !e.defaultPrevented && !e.isComposing) {
        // A button keeps Enter for itself; in a field Enter means the primary action, which
        // refuses (disabled, or with a toast) while the value is not complete.
        const t = e.target;
        const field = (t.tagName === 'INPUT' && t.type !== 'checkbox') || t.tagName === 'SELECT';
        if (!field) return;
        e.preventDefault();
        confirm();
      }
    });
  }

  // ---- the generic dialog ------------------------------------------------------------------

  let dialogResolve = null;
  let dialogValue = null;

  /** Fills and shows the generic dialog; resolves with the OK value or null when dismissed.
      focus names the control that takes the focus: the first field by default, else OK. */
  function openDialog({ title, body, okLabel, danger, hideCancel, tall, value, focus }) {
    if (dialogResolve) closeDialog(null);
    $('dlg-title').textContent = title;
    $('dlg-body').innerHTML = body;
    const ok = $('dlg-ok');
    ok.textContent = okLabel;
    ok.className = 'btn ' + (danger ? 'danger' : 'primary');
    ok.disabled = false;
    $('dlg-cancel').hidden = !!hideCancel;
    $('dlg-box').classList.toggle('tall', !!tall);
    dialogValue = value;
    const shown = new Promise((resolve) => { dialogResolve = resolve; });
    showModal($('dialog'));
    const first = focus ? $(focus) : $('dlg-body').querySelector('input, select');
    (first || ok).focus({ preventScroll: true });
    return shown;
  }

  function closeDialog(result) {
    const resolve = dialogResolve;
    dialogResolve = null;
    dialogValue = null;
    hideModal($('dialog'));
    $('dlg-box').classList.remove('tall');
    $('dlg-body').innerHTML = '';
    if (resolve) resolve(result);
  }

  function confirmGeneric() {
    const ok = $('dlg-ok');
    if (!ok.disabled && dialogResolve) ok.click();
  }

  function confirmDialog(title, message, okLabel, danger) {
    return openDialog({
      title, danger, okLabel: okLabel || 'Confirm', value: () => true,
      body: '<p class="dlg-text">' + esc(message) + '</p>',
    });
  }

  /** A dialog that only tells something; its one button closes it. */
  function messageDialog(title, message, okLabel) {
    return openDialog({
      title, okLabel, hideCancel: true, value: () => true,
      body: '<p class="dlg-text">' + esc(message) + '</p>',
    });
  }

  function promptDialog(title, label, value, okLabel, note) {
    const shown = openDialog({
      title, okLabel: okLabel || 'OK', value: () => $('dlg-input').value,
      body: (note ? '<p class="dlg-note">' + esc(note) + '</p>' : '') +
        '<div class="field"><label for="dlg-input">' + esc(label) + '</label>' +
        '<input class="input" id="dlg-input" autocomplete="off" spellcheck="false" value="' + esc(value || '') + '"></div>',
    });
    $('dlg-input').select();
    return shown;
  }

  function selectDialog(title, label, options, current, okLabel) {
    return openDialog({
      title, okLabel: okLabel || 'Apply', value: () => $('dlg-select').value,
      body: '<div class="field"><label for="dlg-select">' + esc(label) + '</label>' +
        '<select class="input" id="dlg-select">' +
        options.map((o) => '<option value="' + esc(o) + '"' + (o === current ? ' selected' : '') + '>' + esc(o) + '</option>').join('') +
        '</select></div>',
    });
  }

  // ---- the searchable field ----------------------------------------------------------------

  /** Makes an input a searchable field over options. opts: getOptions(), current(),
      firstTag, noMatch(text), onInput(text), onPick(value), inflow. */
  function attachCombo(input, list, opts) {
    const o = Object.assign({ firstTag: 'newest', current: () => '', onInput: () => {}, onPick: () => {} }, opts);
    let rows = [];
    let active = -1;
    // A list that scrolls would otherwise be a Tab stop of its own; the keys of its field
    // already move through it.
    list.tabIndex = -1;

    function matches(query) {
      const all = o.getOptions();
      const q = query.trim().toLowerCase();
      if (!q) return all.slice();
      const starts = all.filter((v) => String(v).toLowerCase().startsWith(q));
      const contains = all.filter((v) => !String(v).toLowerCase().startsWith(q) && String(v).toLowerCase().includes(q));
      return starts.concat(contains);
    }

    function paint() {
      const all = o.getOptions();
      const current = o.current();
      if (rows.length === 0) {
        const text = o.noMatch ? o.noMatch(input.value) :
          (isCompletePhp(input.value) ? NOT_INDEXED : 'No matching version.');
        list.innerHTML = '<div class="combo-none">' + esc(text) + '</div>';
        return;
      }
      list.innerHTML = rows.map((v, i) => {
        let tag = '';
        if (current && v === current) tag = 'current';
        else if (v === all[0] && !(current && all[0] === current)) tag = o.firstTag;
        return '<div class="combo-row' + (i === active ? ' active' : '') + '" data-i="' + i + '">' +
          '<span>' + esc(v) + '</span>' + (tag ? '<span class="tag">' + esc(tag) + '</span>' : '') + '</div>';
      }).join('');
    }

    // whole: on focus a field that already holds one of the options lists them all, with that
    // one marked, so a filled field does not look as if it had a single choice.
    function show(whole) {
      const exact = whole === true ? o.getOptions().indexOf(input.value.trim()) : -1;
      rows = exact >= 0 ? o.getOptions().slice() : matches(input.value);
      if (exact >= 0) active = exact;
      else if (active >= rows.length) active = -1;
      paint();
      list.hidden = false;
      follow(true);
      place();
      if (exact >= 0) scrollActive();
    }
    function hide() {
      if (!o.inflow) list.hidden = true;
      active = -1;
      follow(false);
    }
    // A floating list is placed against its field, so it listens for the window's size and the
    // dialog body's scrolling while it is shown, and only then: the dialogs that hold one are
    // opened again and again, and listeners left on the window would pile up with every opening.
    // A list laid out in the dialog's flow moves with it by itself.
    const scroller = input.closest('.modal-body');
    let following = false;
    function follow(on) {
      if (o.inflow || on === following) return;
      following = on;
      const method = on ? 'addEventListener' : 'removeEventListener';
      window[method]('resize', place);
      if (scroller) scroller[method]('scroll', place);
      if (on) shownLists.set(list, hide);
      else shownLists.delete(list);
    }
    // A floating list is laid over the dialog below its field, or above it when there is more
    // room there, within the window; the dialog's own body never scrolls for it.
    function place() {
      if (o.inflow || list.hidden) return;
      const r = input.getBoundingClientRect();
      const gap = 4;
      const edge = 8;
      list.style.left = r.left + 'px';
      list.style.width = r.width + 'px';
      list.style.maxHeight = '';
      const natural = Math.min(MAX_LIST, list.scrollHeight + 2);
      const below = window.innerHeight - r.bottom - gap - edge;
      const above = r.top - gap - edge;
      const down = below >= natural || below >= above;
      list.style.maxHeight = Math.max(0, Math.min(MAX_LIST, down ? below : above)) + 'px';
      list.style.top = (down ? r.bottom + gap : r.top - gap - list.offsetHeight) + 'px';
    }
    function take(i) {
      const v = rows[i];
      if (v === undefined) return;
      input.value = v;
      hide();
      o.onInput(input.value);
      o.onPick(v);
    }
    // Only the list scrolls to its active row: scrollIntoView would scroll the dialog too.
    function scrollActive() {
      const el = list.querySelector('.combo-row.active');
      if (!el) return;
      const top = el.offsetTop - list.clientTop;
      if (top < list.scrollTop) list.scrollTop = top;
      else if (top + el.offsetHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + el.offsetHeight - list.clientHeight;
    }

    input.addEventListener('focus', () => { active = -1; show(true); });
    input.addEventListener('input', () => { active = -1; show(); o.onInput(input.value); });
    input.addEventListener('blur', () => { setTimeout(hide, 120); });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        if (list.hidden) { show(); }
        if (rows.length === 0) return;
        const step = e.key === 'ArrowDown' ? 1 : -1;
        active = active < 0 ? (step > 0 ? 0 : rows.length - 1) : (active + step + rows.length) % rows.length;
        paint();
        scrollActive();
      } else if (e.key === 'Enter') {
        if (!list.hidden && active >= 0) { e.preventDefault(); e.stopPropagation(); take(active); }
      } else if (e.key === 'Escape') {
        if (!list.hidden && !o.inflow) { e.preventDefault(); e.stopPropagation(); hide(); }
      }
    });
    list.addEventListener('mousedown', (e) => {
      const row = e.target.closest('.combo-row');
      if (!row) return;
      e.preventDefault();
      take(Number(row.dataset.i));
    });
    return { show, hide, refresh: show };
  }

  /** The tall version picker: the list fills the dialog, the current row is tagged and
      centred, a complete row closes it at once. */
  function searchSelectDialog(title, label, getOptions, current, okLabel, hint, isComplete) {
    const complete = isComplete || isCompletePhp;
    const placeholder = current ? 'Search — currently ' + current : 'Search, e.g. 8.1';
    const shown = openDialog({
      title, tall: true, okLabel: okLabel || 'Apply', value: () => $('dlg-search').value.trim(),
      body: '<div class="picker-body"><label class="field-label" for="dlg-search">' + esc(label) + '</label>' +
        '<input class="input mono" id="dlg-search" autocomplete="off" spellcheck="false" placeholder="' + esc(placeholder) + '">' +
        '<div class="combo-list inflow" id="dlg-list"></div>' +
        (hint ? '<div class="hint">' + esc(hint) + '</div>' : '') + '</div>',
    });
    const input = $('dlg-search');
    const list = $('dlg-list');
    const ok = $('dlg-ok');
    const sync = () => { ok.disabled = !complete(input.value); };
    const combo = attachCombo(input, list, {
      inflow: true,
      getOptions,
      current: () => current || '',
      noMatch: (text) => (complete(text) ? NOT_INDEXED : 'No matching version.'),
      onInput: sync,
      onPick: (v) => { if (complete(v) && dialogResolve) closeDialog(String(v).trim()); },
    });
    combo.show();
    sync();
    const cur = list.querySelector('.combo-row .tag');
    if (current) {
      const rowsEls = Array.from(list.querySelectorAll('.combo-row'));
      const row = rowsEls.find((r) => r.firstChild.textContent === current);
      if (row) list.scrollTop = row.offsetTop - (list.clientHeight - row.offsetHeight) / 2;
    } else if (cur) {
      list.scrollTop = 0;
    }
    return shown;
  }

  async function databaseDialog(site, engines, versionsFor) {
    const options = engines.map((e) =>
      '<option value="' + esc(e.id) + '"' + (e.id === site.dbEngine ? ' selected' : '') + (e.available ? '' : ' disabled') + '>' +
      esc(e.label + (e.available ? '' : ' — unavailable')) + '</option>').join('');
    const shown = openDialog({
      title: 'Change database', okLabel: 'Switch',
      value: () => ({ engine: $('dlg-engine').value, version: $('dlg-dbver').value.trim() }),
      body: '<div class="field"><label for="dlg-engine">Engine</label><select class="input" id="dlg-engine">' + options + '</select>' +
        '<div class="hint" id="dlg-engine-note"></div></div>' +
        '<div class="field"><label for="dlg-dbver">Version</label><div class="combo-wrap">' +
        '<input class="input mono" id="dlg-dbver" autocomplete="off" spellcheck="false" placeholder="Search, e.g. 11.8">' +
        '<div class="combo-list" id="dlg-dblist" hidden></div></div>' +
        '<div class="hint">Moving between engines exports the database and loads it into the new one. If anything fails the site is left exactly as it is.</div></div>',
    });
    const engineSel = $('dlg-engine');
    const input = $('dlg-dbver');
    const ok = $('dlg-ok');
    let versions = [];
    const sync = () => { ok.disabled = !isCompletePhp(input.value); };
    attachCombo(input, $('dlg-dblist'), {
      getOptions: () => versions,
      current: () => (engineSel.value === site.dbEngine ? site.dbVersion : ''),
      onInput: sync,
    });
    const showNote = () => {
      const e = engines.find((x) => x.id === engineSel.value);
      $('dlg-engine-note').textContent = e ? e.note : '';
    };
    async function load(first) {
      const engine = engineSel.value;
      versions = await versionsFor(engine);
      if (engineSel.value !== engine || !document.body.contains(input)) return;
      if (first && versions.includes(site.dbVersion)) input.value = site.dbVersion;
      else input.value = versions[0] || '';
      sync();
    }
    engineSel.addEventListener('change', () => { showNote(); load(false); });
    showNote();
    sync();
    load(true);
    return shown;
  }

  // ---- site-changing flows -----------------------------------------------------------------

  async function changePhp() {
    const s = sel;
    if (!s) return;
    const v = await searchSelectDialog('Change PHP version', 'PHP version for ' + s.name, () => PHP_VERSIONS,
      s.phpVersion, 'Switch', PHP_VERSIONS.length + ' versions available — type to filter (e.g. 8.1)', isCompletePhp);
    if (!v || v === s.phpVersion) return;
    toast('Switching to PHP ' + v + '…', null, 0);
    const view = await call('change_php_version', { id: s.id, version: v });
    patchSite(view);
    toast('Now running PHP ' + view.phpVersion, 'ok', 6000);
  }

  async function changeWp() {
    const s = sel;
    if (!s) return;
    const options = () => WP_VERSIONS.filter(isCompleteWp);
    const current = s.wpVersion && s.wpVersion !== '—' ? s.wpVersion : '';
    const v = await searchSelectDialog('Change WordPress version', 'WordPress version for ' + s.name, options, current,
      'Switch', options().length + ' releases available — type to filter (e.g. 6.8)', isCompleteWp);
    if (!v || v === current) return;
    toast('Moving to WordPress ' + v + '… this replaces core and migrates the database', null, 0);
    const view = await call('change_wp_version', { id: s.id, version: v });
    patchSite(view);
    toast('Now running WordPress ' + view.wpVersion, 'ok', 6000);
  }

  async function changeWeb() {
    const s = sel;
    if (!s) return;
    const servers = await call('list_web_servers');
    const usable = servers.filter((o) => o.available);
    if (usable.length < 2) {
      const missing = servers.find((o) => !o.available);
      toast(missing ? missing.label + ': ' + missing.note : 'No other web server available');
      return;
    }
    const labels = usable.map((o) => o.label);
    const mine = usable.find((o) => o.id === s.webServer);
    const picked = await selectDialog('Change web server', 'Web server for ' + s.name, labels,
      mine ? mine.label : labels[0], 'Switch');
    if (!picked) return;
    const option = usable.find((o) => o.label === picked);
    if (!option || option.id === s.webServer) return;
    toast('Switching to ' + option.label + '…' + (option.id === 'apache' ? ' it is downloaded the first time' : ''), null, 0);
    try {
      const view = await call('change_web_server', { id: s.id, server: option.id });
      patchSite(view);
      toast('Now served by ' + (view.webServer === 'apache' ? 'Apache' : 'nginx'), 'ok', 6000);
    } catch (e) {
      await refresh();
      throw e;
    }
  }

  async function dbVersionsFor(engine) {
    if (!DB_VERSIONS[engine]) {
      try {
        const list = await invoke('list_db_versions', { engine });
        DB_VERSIONS[engine] = Array.isArray(list) ? list : [];
      } catch (e) {
        console.warn('list_db_versions failed: ' + errText(e));
        DB_VERSIONS[engine] = [];
      }
    }
    return DB_VERSIONS[engine];
  }

  async function changeDb() {
    const s = sel;
    if (!s) return;
    const engines = await call('list_db_engines');
    const picked = await databaseDialog(s, engines, dbVersionsFor);
    if (!picked) return;
    if (picked.engine === s.dbEngine && picked.version === s.dbVersion) return;
    toast('Moving the database to ' + (picked.engine === 'mysql' ? 'MySQL ' : 'MariaDB ') + picked.version +
      '… it is downloaded the first time', null, 0);
    try {
      const view = await call('change_database', { id: s.id, engine: picked.engine, version: picked.version });
      patchSite(view);
      toast('Now running ' + dbLabel(view), 'ok', 6000);
    } catch (e) {
      await refresh();
      throw e;
    }
  }

  async function switchHttps() {
    const s = sel;
    if (!s) return;
    const box = $('ov-https');
    const on = box.checked;
    box.disabled = true;
    try {
      const view = await call('set_site_https', { id: s.id, on });
      patchSite(view);
      probe(view.id);
      toast(on ? 'Now serving https — trust the certificate if the browser warns' : 'Now serving http', 'ok');
    } catch (e) {
      box.checked = !on;
      throw e;
    } finally {
      box.disabled = false;
    }
  }

  async function trustCertificate() {
    const yes = await confirmDialog('Trust local certificate',
      'Install Vornek’s local certificate authority into the system trust store so https://*.local sites load ' +
      'without warnings. The system will ask for your password to allow this.', 'Trust');
    if (!yes) return;
    toast('Installing certificate…', null, 0);
    const problems = await call('trust_ssl');
    if (Array.isArray(problems) && problems.length > 0) {
      toast('Certificate partly installed', 'warn');
      await messageDialog('Certificate partly installed', problems.join('\n\n'), 'Close');
    } else {
      toast('Certificate installed', 'ok');
      await messageDialog('Certificate installed',
        'Now quit your browser completely and start it again — closing the window is not enough, because the ' +
        'certificate store is only read when the browser process starts.\n\nOn Chrome, "Continue running background ' +
        'apps when Chrome is closed" keeps it running after the last window closes; quit from the menu, or run: pkill chrome',
        'Got it');
    }
  }

  async function changeDomain() {
    const s = sel;
    if (!s) return;
    const value = await promptDialog('Change domain', 'New domain', s.domain, 'Change');
    if (!value || value.trim() === s.domain.trim()) return;
    const link = $('ovChangeDomain');
    link.disabled = true;
    link.textContent = 'Changing…';
    try {
      const view = await call('change_domain', { id: s.id, domain: value.trim() });
      patchSite(view);
      toast('Now at ' + view.domain, 'ok');
      probe(view.id);
    } finally {
      link.disabled = false;
      link.textContent = 'Change';
    }
  }

  async function cloneSite() {
    const s = sel;
    if (!s) return;
    const name = await promptDialog('Clone site', 'New site name', s.name + '-copy', 'Clone');
    if (!name || !name.trim()) return;
    toast('Cloning…', null, 0);
    const view = await call('clone_site', { id: s.id, newName: name.trim() });
    sites.push(view);
    sel = view;
    render();
    toast('Cloned as ' + view.name, 'ok');
  }

  function nameFromArchivePath(path) {
    const last = String(path).trim().split(/[\\/]/).pop() || '';
    return last.replace(/\.zip$/i, '');
  }

  async function importSite() {
    const zip = await promptDialog('Import site', 'Path to an exported .zip', '', 'Next',
      'Import only archives you trust: the site’s PHP code runs on this computer as soon as the site starts.');
    if (!zip || !zip.trim()) return;
    let proposed = nameFromArchivePath(zip);
    let view;
    let conflict = null;
    for (;;) {
      const name = await promptDialog('Import site', 'New site name', proposed, 'Import');
      if (!name || !name.trim()) {
        // The error kept up while the user typed goes away as any other once they give up.
        if (conflict !== null) toast(conflict, 'err');
        return;
      }
      toast('Importing…', null, 0);
      try {
        view = await call('import_site', { zip: zip.trim(), name: name.trim() });
        break;
      } catch (e) {
        // A name or domain already taken is answered by asking for another name, with the
        // archive kept; the error stays up while the user types.
        const kind = e instanceof Shown && e.cause && typeof e.cause === 'object' ? e.cause.kind : null;
        if (kind !== 'conflict') throw e;
        conflict = errText(e.cause);
        toast(conflict, 'err', 0);
        proposed = name.trim();
      }
    }
    sites.push(view);
    sel = view;
    render();
    toast('Imported as ' + view.name, 'ok');
    probe(view.id);
  }

  async function exportSite() {
    const s = sel;
    if (!s) return;
    const dest = await promptDialog('Export site', 'Save .zip to path', s.name + '.zip', 'Export');
    if (!dest || !dest.trim()) return;
    toast('Exporting…', null, 0);
    let path;
    try {
      path = await call('export_site', { id: s.id, dest: dest.trim() });
    } finally {
      // A running site is stopped for packing and started again before the answer comes,
      // whether the export worked or not, so a report taken meanwhile speaks of servers that
      // were down.
      reprobe(s.id);
    }
    // The engine answers where the archive really went (a bare name is resolved by it).
    toast('Exported to ' + path, 'ok');
  }

  async function deleteSite() {
    const s = sel;
    if (!s) return;
    const yes = await confirmDialog('Delete site',
      'Permanently delete “' + s.name + '” and all of its files? This cannot be undone.', 'Delete', true);
    if (!yes) return;
    const warnings = await call('delete_site', { id: s.id });
    sites = sites.filter((x) => x.id !== s.id);
    accessById.delete(s.id);
    sel = sites[0] || null;
    render();
    if (Array.isArray(warnings) && warnings.length > 0) toast(warnings[0], 'warn', 8000);
    else toast('Site deleted', 'ok');
    if (sel) probe(sel.id);
  }

  function about() {
    return messageDialog('Vornek',
      'A fast, native local WordPress development environment — PHP, MariaDB and nginx, no Docker.\n\nVersion 0.1.0',
      'Close');
  }

  // ---- create dialog -----------------------------------------------------------------------

  function updatePreview() {
    $('f-domain-preview').textContent = domainFor($('f-name').value, $('f-tld').value);
  }

  function fillWpSelect() {
    const select = $('f-wp');
    const keep = select.value;
    const complete = WP_VERSIONS.filter(isCompleteWp);
    const newest = complete[0];
    let html = '<option value="latest">' + esc(newest ? newest + ' (Latest)' : 'Latest') + '</option>';
    for (const v of complete) {
      if (v !== newest) html += '<option value="' + esc(v) + '">' + esc(v) + '</option>';
    }
    select.innerHTML = html;
    if (keep) setWpChoice(keep);
  }

  function setWpChoice(v) {
    const select = $('f-wp');
    if (!Array.from(select.options).some((o) => o.value === v)) {
      select.insertAdjacentHTML('beforeend', '<option value="' + esc(v) + '">' + esc(v) + '</option>');
    }
    select.value = v;
  }

  async function loadBlueprints() {
    try {
      const list = await invoke('list_blueprints');
      BLUEPRINTS = Array.isArray(list) ? list : [];
    } catch (e) {
      console.warn('list_blueprints failed: ' + errText(e));
      BLUEPRINTS = [];
    }
    const select = $('f-blueprint');
    const keep = select.value;
    select.innerHTML = '<option value="">None — choose versions below</option>' + BLUEPRINTS.map((b) =>
      '<option value="' + esc(b.id) + '">' + esc(b.name + ' — PHP ' + b.php_version + ', WordPress ' + b.wp_version) + '</option>').join('');
    if (BLUEPRINTS.some((b) => String(b.id) === keep)) select.value = keep;
  }

  async function openCreate() {
    closeMenu();
    if (!$('f-php').value.trim()) $('f-php').value = PHP_VERSIONS[0] || '8.5.5';
    fillWpSelect();
    await loadBlueprints();
    updatePreview();
    showModal($('createModal'));
    // The form keeps its values between openings; the name is selected, so that typing a new
    // one replaces the last site's name instead of adding to it.
    const name = $('f-name');
    name.focus({ preventScroll: true });
    name.select();
  }

  function closeCreate() {
    hideModal($('createModal'));
  }

  function pickBlueprint() {
    const b = BLUEPRINTS.find((x) => String(x.id) === $('f-blueprint').value);
    if (!b) return;
    $('f-php').value = b.php_version;
    setWpChoice(b.wp_version);
    toast('Using blueprint ' + b.name);
  }

  async function saveBlueprint() {
    const php = $('f-php').value.trim();
    if (!isCompletePhp(php)) { toast('Pick a full PHP version first'); return; }
    const wp = $('f-wp').value;
    const name = await promptDialog('Save blueprint', 'Name', 'PHP ' + php + ' + WP ' + wp, 'Save');
    if (!name || !name.trim()) return;
    await call('create_blueprint', { name: name.trim(), phpVersion: php, wpVersion: wp });
    await loadBlueprints();
    toast('Blueprint saved', 'ok');
  }

  async function submitCreate() {
    const name = $('f-name').value.trim();
    if (!name) { $('f-name').focus(); toast('Enter a site name'); return; }
    const php = $('f-php').value;
    if (!isCompletePhp(php)) { $('f-php').focus(); toast('Pick a full PHP version, e.g. 8.1.32'); return; }
    const btn = $('submitCreate');
    setBusy(btn, 'Creating…');
    try {
      const title = $('f-title').value.trim();
      const view = await call('create_site', {
        opts: {
          name,
          domain: domainFor($('f-name').value, $('f-tld').value),
          phpVersion: php,
          wpVersion: $('f-wp').value,
          title: title || name,
          adminUser: $('f-admin').value,
          adminPassword: $('f-pass').value,
          adminEmail: $('f-email').value,
        },
      });
      sites.push(view);
      sel = view;
      closeCreate();
      render();
      toast('Site created: ' + view.name, 'ok');
      probe(view.id);
    } finally {
      clearBusy(btn);
    }
  }

  // ---- context menu ------------------------------------------------------------------------

  let menuForSite = false;
  let menuOpener = null;

  const menuItems = () => Array.from($('ctxMenu').querySelectorAll('.menu-item')).filter((b) => !b.hidden);

  function openMenu(x, y, forSite, opener) {
    menuForSite = forSite;
    menuOpener = opener || null;
    const hasSite = forSite && !!sel;
    for (const id of ['ctxStartStop', 'ctxOpen', 'ctxAdmin', 'ctxFolder', 'ctxSepSite']) $(id).hidden = !hasSite;
    $('ctxImport').hidden = forSite;
    $('ctxStartStopLabel').textContent = sel && sel.status === 'running' ? 'Stop site' : 'Start site';
    const menu = $('ctxMenu');
    menu.style.left = '0px';
    menu.style.top = '0px';
    menu.hidden = false;
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    const left = Math.max(8, Math.min(x, window.innerWidth - w - 8));
    let top = y;
    if (y + h > window.innerHeight - 8) top = Math.max(8, y - h);
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
    const more = $('moreBtn');
    more.setAttribute('aria-expanded', forSite ? 'false' : 'true');
    // The button's tooltip would appear over the menu that opens just below it.
    if (more.hasAttribute('title')) {
      more.dataset.title = more.title;
      more.removeAttribute('title');
    }
    const first = menuItems()[0];
    if (first) first.focus({ preventScroll: true });
  }

  /** Closes the menu; with back, the focus returns to the control that opened it. */
  function closeMenu(back) {
    const menu = $('ctxMenu');
    if (menu.hidden) return;
    menu.hidden = true;
    const more = $('moreBtn');
    more.setAttribute('aria-expanded', 'false');
    if (more.dataset.title !== undefined) {
      more.title = more.dataset.title;
      delete more.dataset.title;
    }
    const opener = menuOpener;
    menuOpener = null;
    if (back) focusBack(opener);
  }

  // The menu by keys: arrows, Home and End move between the entries shown, Enter or Space
  // chooses, Escape and Tab close it and give the focus back.
  function menuKeys(e) {
    const items = menuItems();
    if (items.length === 0) return;
    const i = items.indexOf(document.activeElement);
    let next = null;
    switch (e.key) {
      case 'ArrowDown': next = items[i < 0 ? 0 : (i + 1) % items.length]; break;
      case 'ArrowUp': next = items[i < 0 ? items.length - 1 : (i - 1 + items.length) % items.length]; break;
      case 'Home': next = items[0]; break;
      case 'End': next = items[items.length - 1]; break;
      case 'Escape':
      case 'Tab':
        e.preventDefault();
        e.stopPropagation();
        closeMenu(true);
        return;
      case 'Enter':
      case ' ':
        e.preventDefault();
        if (i >= 0) items[i].click();
        return;
      default:
        return;
    }
    e.preventDefault();
    next.focus();
  }

  function menuAction(id, fn) {
    on($(id), 'click', async () => {
      // The focus goes back to the menu's opener first, so a dialog the entry opens returns
      // it there when it closes.
      closeMenu(true);
      await fn();
    });
  }

  /** Opens the site menu for a list row from the keyboard, just below the row. */
  function openRowMenu(row) {
    const site = siteById(Number(row.dataset.id));
    if (!site) return;
    if (!sel || sel.id !== site.id) select(site);
    const fresh = $('siteList').querySelector('.site-row[data-id="' + CSS.escape(row.dataset.id) + '"]') || row;
    const r = fresh.getBoundingClientRect();
    openMenu(r.left + 16, r.bottom, true, fresh);
  }

  // ---- wiring ------------------------------------------------------------------------------

  function wire() {
    on($('addBtn'), 'click', openCreate);
    on($('addBtn2'), 'click', openCreate);
    on($('emptyCreate'), 'click', openCreate);
    on($('navSites'), 'click', () => { $('searchInput').focus(); });
    on($('navAbout'), 'click', about);

    $('searchInput').addEventListener('input', () => {
      filter = $('searchInput').value.trim().toLowerCase();
      renderList();
    });
    on($('siteList'), 'click', (e) => {
      if (e.target.closest('#listRetry')) return refresh();
      const row = e.target.closest('.site-row');
      if (!row) return;
      const site = siteById(Number(row.dataset.id));
      if (site) select(site);
    });
    let keyMenuAt = 0;
    document.addEventListener('contextmenu', (e) => {
      const row = e.target.closest && e.target.closest('.site-row');
      if (!row) { closeMenu(); return; }
      e.preventDefault();
      // The menu key already opened it by the row; the browser's own event follows it.
      if (Date.now() - keyMenuAt < 500) return;
      const site = siteById(Number(row.dataset.id));
      if (!site) return;
      if (!sel || sel.id !== site.id) select(site);
      const fresh = $('siteList').querySelector('.site-row[data-id="' + CSS.escape(row.dataset.id) + '"]') || row;
      openMenu(e.clientX, e.clientY, true, fresh);
    });
    $('siteList').addEventListener('keydown', (e) => {
      const row = e.target.closest && e.target.closest('.site-row');
      if (!row) return;
      if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
        e.preventDefault();
        keyMenuAt = Date.now();
        openRowMenu(row);
      }
    });
    $('ctxMenu').addEventListener('keydown', menuKeys);
    document.addEventListener('click', (e) => {
      if ($('moreBtn').contains(e.target) || $('ctxMenu').contains(e.target)) return;
      closeMenu();
    }, true);
    window.addEventListener('resize', () => closeMenu());
    on($('moreBtn'), 'click', () => {
      if (!$('ctxMenu').hidden && !menuForSite) { closeMenu(true); return; }
      const r = $('moreBtn').getBoundingClientRect();
      const x = Math.max(8, Math.min(r.right - 188, window.innerWidth - 8));
      openMenu(x, r.bottom + 6, false, $('moreBtn'));
    });

    on($('toggleBtn'), 'click', () => startStop(sel));
    on($('dvDomain'), 'click', (e) => { e.preventDefault(); if (sel) return openUrl(sel.url); });
    on($('openSiteBtn'), 'click', () => sel && openUrl(sel.url));
    on($('wpAdminBtn'), 'click', wpAdmin);
    on($('folderBtn'), 'click', () => sel && call('open_folder', { id: sel.id }));
    on($('shellBtn'), 'click', () => sel && call('open_shell', { id: sel.id }));
    on($('accessFix'), 'click', fixAccess);

    for (const tab of document.querySelectorAll('.tab')) {
      tab.addEventListener('click', () => { activeTab = tab.dataset.tab; renderTabs(); });
    }

    on($('ovChangeDomain'), 'click', changeDomain);
    on($('ov-https'), 'change', switchHttps);
    on($('ovTrustBtn'), 'click', trustCertificate);
    on($('ovChangeWeb'), 'click', changeWeb);
    on($('ovChangePhp'), 'click', changePhp);
    on($('ovChangeDb'), 'click', changeDb);
    on($('ovChangeWp'), 'click', changeWp);
    on($('ov-oneclick'), 'change', switchOneClick);
    on($('ov-admin-user'), 'mousedown', loadAdminUsersForPicker);
    on($('ov-admin-user'), 'change', () => {
      if (!sel) return;
      const login = $('ov-admin-user').value;
      writePref('vornek.admin.' + sel.id, login);
      toast('WP Admin will sign in as ' + login, 'ok');
    });
    on($('ov-xdebug'), 'change', () => setXdebug($('ov-xdebug').checked));
    on($('tools-xdebug'), 'change', () => setXdebug($('tools-xdebug').checked));
    on($('mailpitBtn'), 'click', openMailpit);
    on($('mailpitStopBtn'), 'click', stopMailpit);
    on($('adminerBtn'), 'click', openAdminer);
    on($('adminerBtn2'), 'click', openAdminer);

    menuAction('ctxStartStop', () => startStop(sel));
    menuAction('ctxOpen', () => sel && openUrl(sel.url));
    menuAction('ctxAdmin', () => sel && openUrl(sel.adminUrl));
    menuAction('ctxFolder', () => sel && call('open_folder', { id: sel.id }));
    menuAction('ctxClone', cloneSite);
    menuAction('ctxImport', importSite);
    menuAction('ctxExport', exportSite);
    menuAction('ctxDelete', deleteSite);

    // Generic dialog: OK, Cancel, the close button and a click that both starts and ends on
    // the dimmed backdrop (a drag out of a field must not throw the dialog away).
    on($('dlg-ok'), 'click', () => {
      if ($('dlg-ok').disabled || !dialogResolve) return;
      closeDialog(dialogValue ? dialogValue() : true);
    });
    on($('dlg-cancel'), 'click', () => closeDialog(null));
    on($('dlg-x'), 'click', () => closeDialog(null));
    // Escape asks to cancel: an open list inside took the key first (and kept the dialog).
    $('dialog').addEventListener('cancel', (e) => { e.preventDefault(); closeDialog(null); });
    $('createModal').addEventListener('cancel', (e) => { e.preventDefault(); closeCreate(); });
    // Closed by the platform without asking (a repeated Escape): the same ending.
    $('dialog').addEventListener('close', () => { if (!$('dialog').open && dialogResolve) closeDialog(null); });
    $('createModal').addEventListener('close', () => { if (!$('createModal').open && dialogStack.includes($('createModal'))) closeCreate(); });
    modalKeys($('dialog'), confirmGeneric);
    modalKeys($('createModal'), () => { if (!$('submitCreate').disabled) $('submitCreate').click(); });
    let downOnBackdrop = false;
    for (const id of ['dialog', 'createModal']) {
      $(id).addEventListener('mousedown', (e) => { downOnBackdrop = e.target === $(id); });
      $(id).addEventListener('click', (e) => {
        if (e.target === $(id) && downOnBackdrop) {
          if (id === 'dialog') closeDialog(null); else closeCreate();
        }
        downOnBackdrop = false;
      });
    }
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') closeMenu(true);
    });

    // Create dialog.
    on($('closeCreate'), 'click', closeCreate);
    on($('cancelCreate'), 'click', closeCreate);
    on($('submitCreate'), 'click', submitCreate);
    on($('f-blueprint'), 'change', pickBlueprint);
    on($('saveBlueprintBtn'), 'click', saveBlueprint);
    $('f-name').addEventListener('input', updatePreview);
    attachCombo($('f-tld'), $('f-tld-list'), {
      getOptions: () => TLD_SUGGESTIONS,
      firstTag: 'default',
      noMatch: (text) => (text.trim() ? 'Use ' + extensionOf(text) + ' — any extension works locally.' : 'Type an extension, e.g. .test'),
      onInput: updatePreview,
    });
  }

  function listenForProgress() {
    try {
      const r = window.vornek.listen('vornek://progress', onProgress);
      if (r && typeof r.catch === 'function') {
        r.catch((e) => console.warn('progress is not available: ' + errText(e)));
      }
    } catch (e) {
      console.warn('progress is not available: ' + errText(e));
    }
  }

  function start() {
    raiseToast();
    wire();
    listenForProgress();
    attachCombo($('f-php'), $('f-php-list'), { getOptions: () => PHP_VERSIONS });
    const phpHint = () => { $('f-php-hint').textContent = PHP_VERSIONS.length + ' versions available — type to filter (e.g. 8.1)'; };
    phpHint();
    invoke('list_php_versions').then((list) => {
      if (Array.isArray(list) && list.length > 0) PHP_VERSIONS = list;
    }, (e) => console.warn('list_php_versions failed: ' + errText(e))).then(phpHint);
    invoke('list_wp_versions').then((list) => {
      if (Array.isArray(list) && list.length > 0) WP_VERSIONS = list;
    }, (e) => console.warn('list_wp_versions failed: ' + errText(e)));
    guard(refresh)();
  }

  start();
})();
