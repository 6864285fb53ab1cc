// Shared setup of the page tests: one vornek-ui-host and one chromium per test file, a fresh
// browser context per test, the window's bridge given to the page over fetch and EventSource,
// and a check after every test that the page logged no error and broke no content policy.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const SIZES = {
  normal: { width: 1100, height: 720 },
  minimum: { width: 880, height: 600 },
};

// The bridge the window injects, rebuilt over HTTP: the same invoke and listen, answers
// unwrapped from the same {"ok"} / {"err"} envelope.
const BRIDGE = () => {
  window.__vornekViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__vornekViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  window.__vornekEventsOpen = false;
  // Calls still on their way, so a test can wait for the page's start-up to settle.
  window.__vornekPending = 0;
  window.vornek = {
    invoke(name, args) {
      window.__vornekPending += 1;
      const settled = () => { window.__vornekPending -= 1; };
      return fetch('/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd: name, args: args === undefined ? {} : args }),
      }).then((r) => r.json()).finally(settled)
        .then((envelope) => ('ok' in envelope ? envelope.ok : Promise.reject(envelope.err)));
    },
    listen(event, handler) {
      if (event !== 'vornek://progress') return Promise.reject('unknown event ' + event);
      const source = new EventSource('/events');
      source.onopen = () => { window.__vornekEventsOpen = true; };
      // The window hands each listener {event, payload}.
      source.onmessage = (m) => handler({ event, payload: JSON.parse(m.data) });
      return Promise.resolve(() => source.close());
    },
  };
};

async function startHost() {
  const program = process.env.VORNEK_UI_HOST;
  assert.ok(program, 'VORNEK_UI_HOST must name the vornek-ui-host program');
  const child = spawn(program, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error('vornek-ui-host exited with ' + code); }),
  ]);
  assert.match(first, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  return { url: first, child };
}

/** The test's handle on the host: scripted answers, progress reports, stored sites, calls. */
class Control {
  constructor(url) { this.url = url; }
  async post(route, body) {
    const r = await fetch(this.url + 'control/' + route, { method: 'POST', body: JSON.stringify(body || {}) });
    const json = await r.json();
    if (!r.ok) throw new Error(route + ': ' + JSON.stringify(json));
    return json;
  }
  /** Sets the answer of a command: {ok: value} or {err: value}; once and hold as options. */
  script(cmd, answer, options) { return this.post('script', { cmd, ...answer, ...(options || {}) }); }
  release(cmd) { return this.post('release', { cmd }); }
  progress(event) { return this.post('progress', event); }
  storeSite(site) { return this.post('site', site); }
  reset() { return this.post('reset'); }
  async calls(cmd) {
    const all = await (await fetch(this.url + 'control/calls')).json();
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }
  /** Waits until at least count calls of cmd were received, and returns them. */
  async waitForCalls(cmd, count = 1, timeout = 5000) {
    const end = Date.now() + timeout;
    for (;;) {
      const calls = await this.calls(cmd);
      if (calls.length >= count) return calls;
      if (Date.now() > end) throw new Error(`expected ${count} ${cmd} call(s), got ${calls.length}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

let nextId = 1;
/** A complete SiteView record with sensible values; fields given override. */
export function siteView(fields) {
  const id = fields && fields.id !== undefined ? fields.id : nextId++;
  const name = (fields && fields.name) || 'site-' + id;
  const domain = (fields && fields.domain) || name + '.local';
  const https = !!(fields && fields.https);
  const url = (https ? 'https://' : 'http://') + domain;
  return {
    id, name, domain, phpVersion: '8.3.30', dbEngine: 'mariadb', dbVersion: '11.4.5', webServer: 'nginx',
    status: 'stopped', url, adminUrl: url + '/wp-admin', https, xdebugEnabled: false,
    createdAt: '2026-12-30 10:00:00', wpVersion: '6.8.2', warnings: [], dbName: 'wp_' + id, dbUser: 'wp', dbPort: 12010,
    ...fields,
  };
}

export const okAccess = (domain, running = true) => ({
  domain, running, hostsEntry: true, resolves: true, routerUp: true, backendUp: true, needsPortGrant: false,
  ok: true, messages: [],
});
export const badAccess = (domain, messages, running = true) => ({
  ...okAccess(domain, running), hostsEntry: false, ok: false, messages,
});

/** Starts the host and the browser for one test file; returns the per-test page opener. */
export async function suite(t) {
  const host = await startHost();
  const browser = await chromium.launch({
    executablePath: process.env.VORNEK_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
  const control = new Control(host.url);
  t.after(async () => {
    await browser.close();
    host.child.kill('SIGTERM');
    await once(host.child, 'exit');
  });

  /** Opens the page in a fresh context after the answers it needs at start-up are set. */
  async function open(options = {}) {
    await control.reset();
    await control.script('list_php_versions', { ok: options.php || ['8.4.20', '8.3.30', '8.2.28', '8.1.32', '7.4.33'] });
    await control.script('list_wp_versions', { ok: options.wp || ['latest', '6.8.2', '6.7.2', '6.6.2'] });
    if (options.sites) await control.script('list_sites', { ok: options.sites });
    await control.script('site_access', options.access ? { ok: options.access } : { err: { kind: 'not_found', detail: 'no report' } });
    for (const [cmd, answer] of Object.entries(options.scripts || {})) await control.script(cmd, answer);

    const context = await browser.newContext({
      viewport: options.size || SIZES.normal,
      javaScriptEnabled: options.javaScript !== false,
      deviceScaleFactor: 1,
    });
    // A missing element fails a test in seconds, not after Playwright's half minute.
    context.setDefaultTimeout(8000);
    if (options.javaScript !== false) await context.addInitScript(BRIDGE);
    // A test's own instruments, in place before the page's script runs.
    if (options.init) await context.addInitScript(options.init);
    if (options.storage) {
      await context.addInitScript((entries) => {
        for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
      }, options.storage);
    }
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push('console error: ' + m.text() + ' (' + m.location().url + ')');
    });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    if (options.clock) {
      // Time stands still until the test moves it.
      await page.clock.install({ time: new Date('2026-12-31T10:00:00Z') });
      await page.clock.pauseAt(new Date('2026-12-31T10:00:01Z'));
    }
    await page.goto(host.url);
    if (options.javaScript !== false) {
      await page.waitForFunction(() => window.__vornekEventsOpen === true);
      await page.waitForFunction(() => /total$/.test(document.getElementById('runningCount').textContent));
      await page.waitForFunction(() => window.__vornekPending === 0);
    }

    async function close() {
      if (options.javaScript !== false) {
        const violations = await page.evaluate(() => window.__vornekViolations);
        problems.push(...violations.map((v) => 'content policy violation: ' + v));
      }
      await context.close();
      assert.deepEqual(problems, [], 'the page reported problems');
    }
    return { page, control, close };
  }

  /** Runs body with a page opened by open(options) and checks it afterwards. */
  async function withPage(options, body) {
    const p = await open(options);
    try {
      await body(p);
    } catch (e) {
      await p.close().catch(() => {});
      throw e;
    }
    await p.close();
  }

  return { control, withPage, url: host.url };
}

/** Saves a screenshot into the build folder for a person to look at. */
export async function screenshot(page, name) {
  const dir = process.env.VORNEK_UI_SHOTS || path.resolve('screenshots');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

/** Waits until the element's text is expected; fails naming the text it had instead. */
export async function waitForText(page, selector, expected, timeout = 3000) {
  const end = Date.now() + timeout;
  let actual;
  for (;;) {
    actual = await page.locator(selector).textContent();
    if (actual === expected || Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(actual, expected, selector);
}
