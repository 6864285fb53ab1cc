// The page's behaviour: how failures read, the reachability banner and its re-probes, start
// and stop, progress reports, text that must stay text, the commands the quick actions send
// and one-click admin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, siteView, okAccess, badAccess, waitForText } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

// Waits until every call the page made has its answer. A re-probe is timed from the moment the
// page has the previous answer, so a test moves the fake clock only once the answer is there (a
// loaded machine can be slow to hand it over).
async function answered(page) {
  while ((await page.evaluate(() => window.__vornekPending)) !== 0) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('behaviour', async (t) => {
  const { withPage } = await suite(t);

  await t.test('the bridge answers as the window does, through the real command layer', async () => {
    const cases = [
      ['stop_site', { id: '3' }, { err: 'invalid args `id` for command `stop_site`: invalid type: string "3", expected i64' }],
      ['enable_adminer', { id: 3 }, { err: 'invalid args `siteId` for command `enable_adminer`: command enable_adminer missing required key siteId' }],
      ['Stop_site', {}, { err: 'Command Stop_site not found' }],
      ['create_site', { opts: { name: 'a', name2: 1 } }, { err: 'invalid args `opts` for command `create_site`: missing field `title`' }],
      ['list_blueprints', {}, { ok: [] }],
    ];
    await withPage({ sites: [] }, async ({ page }) => {
      for (const [cmd, args, expected] of cases) {
        const got = await page.evaluate(([c, a]) => window.vornek.invoke(c, a).then((ok) => ({ ok }), (err) => ({ err })), [cmd, args]);
        assert.deepEqual(got, expected, cmd);
      }
    });
  });

  await t.test('start-up asks for the version lists and the sites, without arguments', async () => {
    await withPage({ sites: [] }, async ({ control }) => {
      const calls = await control.calls();
      const names = ['list_php_versions', 'list_wp_versions', 'list_sites'];
      assert.deepEqual(calls.filter((c) => names.includes(c.cmd)).map((c) => c.cmd).sort(), names.slice().sort());
      for (const c of calls) assert.deepEqual(c.args, {}, c.cmd);
    });
  });

  await t.test('a failed call toasts the text a user can read', async () => {
    const cases = [
      { err: { kind: 'not_found', detail: 'site 7' }, shown: 'site 7' },
      { err: { kind: 'port_busy' }, shown: 'port_busy' },
      { err: { kind: 'service', detail: '' }, shown: 'service' },
      { err: 'invalid args `id` for command `start_site`: missing', shown: 'invalid args `id` for command `start_site`: missing' },
      { err: { reason: 'odd' }, shown: '{"reason":"odd"}' },
      { err: 42, shown: '42' },
    ];
    const site = siteView({ id: 1, name: 'alpha' });
    await withPage({ sites: [site] }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      for (const c of cases) {
        await control.script('start_site', { err: c.err }, { once: true });
        await page.locator('#toggleBtn').click();
        await waitForText(page, '#toastText', c.shown);
        assert.equal(await page.locator('#toast.err.show').count(), 1);
        await page.locator('#toggleLabel', { hasText: 'Start site' }).waitFor();
      }
    });
  });

  await t.test('the banner shows only for running sites, and a clean report drops warnings', async () => {
    const messages = ['alpha.local is not in the hosts file yet'];
    const cases = [
      { name: 'stopped site with a bad report', site: { status: 'stopped' }, access: badAccess('alpha.local', messages, false), shown: null },
      { name: 'stopped site with warnings and no report', site: { status: 'stopped', warnings: ['w'] }, access: null, shown: null },
      { name: 'running site with a bad report', site: { status: 'running', warnings: ['old warning'] }, access: badAccess('alpha.local', messages), shown: messages },
      { name: 'running site with a clean report', site: { status: 'running', warnings: ['old warning'] }, access: okAccess('alpha.local'), shown: null },
      { name: 'running site, no report, its warnings', site: { status: 'running', warnings: ['port 80 is busy'] }, access: null, shown: ['port 80 is busy'] },
    ];
    for (const c of cases) {
      const site = siteView({ id: 1, name: 'alpha', ...c.site });
      await withPage({ sites: [site], access: c.access }, async ({ page, control }) => {
        await page.locator('.site-row').click();
        await control.waitForCalls('site_access');
        await page.waitForTimeout(50);
        const banner = page.locator('#accessBanner');
        if (c.shown === null) {
          assert.equal(await banner.isVisible(), false, c.name);
          assert.equal(await page.locator('#accessList li').count(), 0, c.name);
        } else {
          await banner.waitFor({ state: 'visible' });
          assert.deepEqual(await page.locator('#accessList li').allTextContents(), c.shown, c.name);
          assert.equal(await page.locator('#accessTitle').textContent(), 'http://alpha.local will not load yet');
        }
      });
    }
  });

  await t.test('a report that stays bad is re-probed exactly three times, after 1200, 2500 and 5000 ms', async () => {
    const site = siteView({ id: 4, name: 'alpha', status: 'running' });
    await withPage({ sites: [site], access: badAccess('alpha.local', ['not yet']), clock: true }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await control.waitForCalls('site_access', 1);
      await answered(page);
      const steps = [1200, 2500, 5000];
      for (let i = 0; i < steps.length; ++i) {
        await page.clock.runFor(steps[i] - 1);
        await page.waitForTimeout(60);
        assert.equal((await control.calls('site_access')).length, i + 1, `no probe before ${steps[i]} ms`);
        await page.clock.runFor(1);
        await control.waitForCalls('site_access', i + 2);
        await answered(page);
      }
      await page.clock.runFor(60000);
      await page.waitForTimeout(100);
      const calls = await control.calls('site_access');
      assert.equal(calls.length, 4);
      assert.deepEqual(calls.map((c) => c.args), [{ id: 4 }, { id: 4 }, { id: 4 }, { id: 4 }]);
    });
  });

  await t.test('a report that turns clean stops the re-probes', async () => {
    const site = siteView({ id: 4, name: 'alpha', status: 'running' });
    await withPage({ sites: [site], access: badAccess('alpha.local', ['not yet']), clock: true }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await control.waitForCalls('site_access', 1);
      await answered(page);
      await control.script('site_access', { ok: okAccess('alpha.local') });
      await page.clock.runFor(1200);
      await control.waitForCalls('site_access', 2);
      await page.locator('#accessBanner').waitFor({ state: 'hidden' });
      await page.clock.runFor(60000);
      await page.waitForTimeout(100);
      assert.equal((await control.calls('site_access')).length, 2);
    });
  });

  await t.test('start shows at once, then the answer; a failed start reloads the list', async () => {
    const stopped = siteView({ id: 2, name: 'alpha', status: 'stopped' });
    await withPage({ sites: [stopped], access: okAccess('alpha.local') }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await control.script('start_site', { ok: { ...stopped, status: 'running' } }, { hold: true });
      await page.locator('#toggleBtn').click();
      await page.locator('#toggleLabel', { hasText: 'Starting…' }).waitFor();
      assert.equal(await page.locator('#toggleBtn').isDisabled(), true);
      assert.equal(await page.locator('#dvPill').textContent(), 'Starting…');
      await control.release('start_site');
      await page.locator('#toggleLabel', { hasText: 'Stop site' }).waitFor();
      assert.equal(await page.locator('#toastText').textContent(), 'Site started');
      assert.deepEqual((await control.calls('start_site')).map((c) => c.args), [{ id: 2 }]);

      // Stop, then a start that fails: the list is read again from the engine.
      await control.script('stop_site', { ok: stopped });
      await page.locator('#toggleBtn').click();
      await page.locator('#toggleLabel', { hasText: 'Start site' }).waitFor();
      assert.deepEqual((await control.calls('stop_site')).map((c) => c.args), [{ id: 2 }]);
      const listsBefore = (await control.calls('list_sites')).length;
      await control.script('start_site', { err: { kind: 'port_busy' } });
      await page.locator('#toggleBtn').click();
      await control.waitForCalls('list_sites', listsBefore + 1);
      await page.locator('#toggleLabel', { hasText: 'Start site' }).waitFor();
      assert.equal(await page.locator('#dvPill').textContent(), 'Stopped');
    });
  });

  await t.test('progress reports show in their three forms', async () => {
    const cases = [
      { event: { action: 'Downloading', label: 'PHP 8.3.30', percent: 42, done: false }, text: 'Downloading PHP 8.3.30 42%', kind: 'busy' },
      { event: { action: 'Stopping', label: 'alpha', done: false }, text: 'Stopping alpha…', kind: 'busy' },
      { event: { action: '', label: 'alpha', done: false }, text: 'Working alpha…', kind: 'busy' },
      { event: { action: 'Cleaning up', label: '', done: false }, text: 'Cleaning up…', kind: 'busy' },
      { event: { action: 'Now running', label: 'alpha', done: true }, text: 'Now running alpha', kind: 'ok' },
    ];
    await withPage({ sites: [], clock: true }, async ({ page, control }) => {
      for (const c of cases) {
        await control.progress(c.event);
        await page.locator('#toast.show.' + c.kind, { hasText: c.text }).waitFor();
        assert.equal(await page.locator('#toastText').textContent(), c.text);
      }
      // A progress toast stays up; the done toast goes after five seconds.
      await page.clock.runFor(4900);
      assert.equal(await page.locator('#toast.show').count(), 1);
      await page.clock.runFor(200);
      await page.locator('#toast.show').waitFor({ state: 'detached' });
      await control.progress({ action: 'Downloading', label: 'MariaDB', percent: 7, done: false });
      await page.locator('#toast.show', { hasText: 'Downloading MariaDB 7%' }).waitFor();
      await page.clock.runFor(60000);
      assert.equal(await page.locator('#toast.show').count(), 1);
    });
  });

  await t.test('a hostile site name stays text in the list, the detail and the dialogs', async () => {
    const site = siteView({ id: 3, name: HOSTILE, domain: 'x.local', status: 'running', warnings: [HOSTILE], dbName: HOSTILE });
    const quoted = siteView({ id: 5, name: `it's "quoted"`, domain: 'q.local' });
    await withPage({ sites: [site, quoted] }, async ({ page }) => {
      await page.locator('#searchInput').fill('<img');
      assert.equal(await page.locator('.site-row .site-name').textContent(), HOSTILE);
      await page.locator('#searchInput').fill('<b>none');
      assert.equal(await page.locator('#siteList').textContent(), 'No sites match “<b>none”.');
      await page.locator('#searchInput').fill('');
      await page.locator('.site-row').first().click();
      assert.equal(await page.locator('#dvName').textContent(), HOSTILE);
      assert.equal(await page.locator('#db-name').textContent(), HOSTILE);
      assert.deepEqual(await page.locator('#accessList li').allTextContents(), [HOSTILE]);

      await page.locator('#moreBtn').click();
      await page.locator('#ctxClone').click();
      assert.equal(await page.locator('#dlg-input').inputValue(), HOSTILE + '-copy');
      await page.locator('#dlg-cancel').click();
      await page.locator('#moreBtn').click();
      await page.locator('#ctxDelete').click();
      assert.equal(await page.locator('#dlg-body').textContent(), `Permanently delete “${HOSTILE}” and all of its files? This cannot be undone.`);
      await page.locator('#dlg-x').click();

      // Quotes of both kinds survive an attribute value.
      await page.locator('.site-row').nth(1).click();
      await page.locator('#moreBtn').click();
      await page.locator('#ctxExport').click();
      assert.equal(await page.locator('#dlg-input').inputValue(), `it's "quoted".zip`);
      await page.locator('#dlg-cancel').click();
      assert.equal(await page.locator('img').count(), 0);
    });
  });

  await t.test('the search matches names only, ignoring case', async () => {
    const sites = [siteView({ id: 1, name: 'Alpha', domain: 'zeta.local' }), siteView({ id: 2, name: 'beta', domain: 'alpha.test' })];
    await withPage({ sites }, async ({ page }) => {
      await page.locator('#searchInput').fill('  ALP ');
      assert.deepEqual(await page.locator('.site-row .site-name').allTextContents(), ['Alpha']);
      await page.locator('#searchInput').fill('');
      assert.deepEqual(await page.locator('.site-row .site-name').allTextContents(), ['Alpha', 'beta']);
    });
  });

  await t.test('quick actions send their commands with the exact argument keys', async () => {
    const site = siteView({ id: 9, name: 'alpha', status: 'running' });
    const scripts = {
      open_url: { ok: null }, open_folder: { ok: null }, open_shell: { ok: null }, set_xdebug: { ok: null },
      open_mailpit: { ok: 'http://127.0.0.1:14025' }, stop_mailpit: { ok: null },
      enable_adminer: { ok: 'http://alpha.local/adminer.php' }, fix_site_access: { ok: okAccess('alpha.local') },
    };
    const actions = [
      ['#openSiteBtn', [['open_url', { url: 'http://alpha.local' }]]],
      ['#dvDomain', [['open_url', { url: 'http://alpha.local' }]]],
      ['#wpAdminBtn', [['open_url', { url: 'http://alpha.local/wp-admin' }]]],
      ['#folderBtn', [['open_folder', { id: 9 }]]],
      ['#shellBtn', [['open_shell', { id: 9 }]]],
      ['#ov-xdebug', [['set_xdebug', { id: 9, on: true }]]],
      ['#accessFix', [['fix_site_access', { id: 9 }]]],
      ['tab:Tools', []],
      ['#tools-xdebug', [['set_xdebug', { id: 9, on: false }]]],
      ['#mailpitBtn', [['open_mailpit', { id: 9 }], ['open_url', { url: 'http://127.0.0.1:14025' }]]],
      ['#mailpitStopBtn', [['stop_mailpit', { id: 9 }]]],
      ['#adminerBtn2', [['enable_adminer', { siteId: 9 }], ['open_url', { url: 'http://alpha.local/adminer.php' }]]],
      ['tab:Database', []],
      ['#adminerBtn', [['enable_adminer', { siteId: 9 }], ['open_url', { url: 'http://alpha.local/adminer.php' }]]],
    ];
    await withPage({ sites: [site], access: badAccess('alpha.local', ['not yet']), scripts }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('#accessBanner').waitFor({ state: 'visible' });
      for (const [target, expected] of actions) {
        if (target.startsWith('tab:')) {
          await page.locator('.tab', { hasText: target.slice(4) }).click();
          continue;
        }
        await control.reset();
        for (const [cmd, answer] of Object.entries(scripts)) await control.script(cmd, answer);
        await page.locator(target).click();
        const last = expected[expected.length - 1];
        await control.waitForCalls(last[0], expected.filter((e) => e[0] === last[0]).length);
        await page.waitForTimeout(30);
        const calls = (await control.calls()).filter((c) => c.cmd !== 'site_access');
        assert.deepEqual(calls.map((c) => [c.cmd, c.args]), expected, target);
      }
      assert.equal(await page.locator('#ov-xdebug-label').textContent(), 'Off');
      // The tab chosen last survives selecting the site again.
      await page.locator('.site-row').click();
      assert.equal(await page.locator('#pane-database').isVisible(), true);
    });
  });

  await t.test('a failed Xdebug switch goes back', async () => {
    const site = siteView({ id: 9, name: 'alpha' });
    await withPage({ sites: [site], scripts: { set_xdebug: { err: { kind: 'runtime', detail: 'no xdebug for PHP 5.6' } } } }, async ({ page }) => {
      await page.locator('.site-row').click();
      await page.locator('#ov-xdebug').click({ force: true });
      await page.locator('#toast.err', { hasText: 'no xdebug for PHP 5.6' }).waitFor();
      assert.equal(await page.locator('#ov-xdebug').isChecked(), false);
      assert.equal(await page.locator('#ov-xdebug-label').textContent(), 'Off');
    });
  });

  await t.test('one-click admin remembers its choice and falls back to the login form', async () => {
    const site = siteView({ id: 6, name: 'alpha', status: 'running' });
    await withPage({ sites: [site], scripts: { list_admin_users: { ok: ['alice', 'bob'] }, open_url: { ok: null } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('#ov-oneclick').click({ force: true });
      await page.locator('#toast.ok', { hasText: 'One-click admin on' }).waitFor();
      const stored = () => page.evaluate(() => [localStorage.getItem('vornek.oneclick.6'), localStorage.getItem('vornek.admin.6')]);
      assert.deepEqual(await stored(), ['1', 'alice']);
      assert.deepEqual((await control.calls('list_admin_users')).map((c) => c.args), [{ id: 6 }]);
      assert.equal(await page.locator('#ov-oneclick-hint').textContent(), 'WP Admin opens signed in as this user');
      assert.deepEqual(await page.locator('#ov-admin-user option').allTextContents(), ['alice', 'bob']);

      await page.locator('#ov-admin-user').selectOption('bob');
      await page.locator('#toast.ok', { hasText: 'WP Admin will sign in as bob' }).waitFor();
      assert.deepEqual(await stored(), ['1', 'bob']);

      await control.script('wp_admin_login', { ok: 'http://alpha.local/?vornek_magic=t0ken' });
      await page.locator('#wpAdminBtn').click();
      await control.waitForCalls('open_url');
      assert.deepEqual((await control.calls('wp_admin_login')).map((c) => c.args), [{ id: 6, user: 'bob' }]);
      assert.deepEqual((await control.calls('open_url')).map((c) => c.args), [{ url: 'http://alpha.local/?vornek_magic=t0ken' }]);

      // A failed login opens the plain login form instead and says why.
      await control.script('wp_admin_login', { err: { kind: 'service', detail: 'WP-CLI failed' } });
      await page.locator('#wpAdminBtn').click();
      await control.waitForCalls('open_url', 2);
      assert.deepEqual((await control.calls('open_url'))[1].args, { url: 'http://alpha.local/wp-admin' });
      assert.equal(await page.locator('#toastText').textContent(), 'Opening the login form — WP-CLI failed');

      // Off again: stored as "0", and WP Admin opens the form without asking for a login.
      await page.locator('#ov-oneclick').click({ force: true });
      assert.deepEqual(await stored(), ['0', 'bob']);
      assert.equal(await page.locator('#ov-admin-user').isVisible(), false);
    });
  });

  await t.test('one-click admin without a remembered login lets the engine pick', async () => {
    const site = siteView({ id: 7, name: 'alpha', status: 'running' });
    await withPage({ sites: [site], storage: { 'vornek.oneclick.7': '1' }, scripts: { wp_admin_login: { ok: 'http://alpha.local/?vornek_magic=x' }, open_url: { ok: null } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      assert.equal(await page.locator('#ov-oneclick').isChecked(), true);
      await page.locator('#wpAdminBtn').click();
      await control.waitForCalls('open_url');
      assert.deepEqual((await control.calls('wp_admin_login')).map((c) => c.args), [{ id: 7, user: null }]);
    });
  });

  await t.test('a failed switch-on of one-click admin stays off', async () => {
    const site = siteView({ id: 8, name: 'alpha' });
    await withPage({ sites: [site], scripts: { list_admin_users: { err: { kind: 'service', detail: 'the site did not start' } } } }, async ({ page }) => {
      await page.locator('.site-row').click();
      await page.locator('#ov-oneclick').click({ force: true });
      await page.locator('#toast.err', { hasText: 'the site did not start' }).waitFor();
      assert.equal(await page.locator('#ov-oneclick').isChecked(), false);
      assert.equal(await page.evaluate(() => localStorage.getItem('vornek.oneclick.8')), '0');
    });
  });

  await t.test('a site list that cannot be read takes the list\'s place with a way to ask again', async () => {
    await withPage({ scripts: { list_sites: { err: { kind: 'internal', detail: 'sqlite error: disk I/O error' } } } }, async ({ page, control }) => {
      await waitForText(page, '#listError', 'sqlite error: disk I/O error');
      assert.doesNotMatch(await page.locator('#siteList').textContent(), /No sites yet/);
      await control.script('list_sites', { ok: [siteView({ id: 4, name: 'back' })] });
      await page.locator('#listRetry').click();
      await page.locator('.site-row', { hasText: 'back' }).waitFor();
      assert.equal(await page.locator('#listError').count(), 0);
      // Once there are rows, a later failure keeps them.
      await control.script('list_sites', { err: { kind: 'internal', detail: 'locked' } });
      await control.script('start_site', { err: { kind: 'service', detail: 'no' } });
      await page.locator('.site-row').click();
      await page.locator('#toggleBtn').click();
      await control.waitForCalls('list_sites', 2);
      await page.waitForFunction(() => window.__vornekPending === 0);
      assert.equal(await page.locator('.site-row', { hasText: 'back' }).count(), 1);
    });
  });

  await t.test('a note the list carries about a stopped site is shown, as text', async () => {
    const note = 'the move of the database was cut short ' + HOSTILE;
    const site = siteView({ id: 2, name: 'kept', status: 'stopped', warnings: [note] });
    await withPage({ sites: [site] }, async ({ page }) => {
      await waitForText(page, '#toastText', 'kept: ' + note);
      assert.equal(await page.locator('#toast img').count(), 0);
    });
  });

  await t.test('opening a URL, the folder or a shell that fails says so with the engine\'s text', async () => {
    const site = siteView({ id: 1, name: 'alpha', status: 'running' });
    const cases = [
      ['#openSiteBtn', 'open_url', 'no application opens http addresses here (1)'],
      ['#dvDomain', 'open_url', 'no application opens http addresses here (2)'],
      ['#wpAdminBtn', 'open_url', 'no application opens http addresses here (3)'],
      ['#folderBtn', 'open_folder', 'the file manager could not be started'],
      ['#shellBtn', 'open_shell', 'no terminal emulator could be started (tried xterm)'],
    ];
    await withPage({ sites: [site], access: okAccess('alpha.local') }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      for (const [button, cmd, text] of cases) {
        await control.script(cmd, { err: { kind: 'internal', detail: text } }, { once: true });
        await page.locator(button).click();
        await waitForText(page, '#toastText', text);
        assert.equal(await page.locator('#toast.err.show').count(), 1, button);
      }
    });
  });

  await t.test('the database pane gives what a client needs to connect, and Stop shows only for a running Mailpit', async () => {
    const site = siteView({ id: 6, name: 'imported', status: 'running', dbName: 'shop_db', dbUser: 'xy', dbPort: 12016 });
    await withPage({ sites: [site], access: okAccess('imported.local'), scripts: { open_mailpit: { ok: 'http://127.0.0.1:14016' }, open_url: { ok: null }, stop_mailpit: { ok: null } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('.tab[data-tab="database"]').click();
      const grid = await page.locator('#pane-database .grid > div').allTextContents();
      assert.deepEqual(grid, ['Database', 'shop_db', 'Username', 'xy', 'Password', 'xy', 'Host', '127.0.0.1', 'Port', '12016', 'Version', 'MariaDB 11.4.5']);
      await page.locator('.tab[data-tab="tools"]').click();
      assert.equal(await page.locator('#mailpitStopBtn').isVisible(), false);
      await page.locator('#mailpitBtn').click();
      await waitForText(page, '#toastText', 'Mailpit opened');
      assert.equal(await page.locator('#mailpitStopBtn').isVisible(), true);
      await page.locator('#mailpitStopBtn').click();
      await waitForText(page, '#toastText', 'Mailpit stopped');
      assert.equal(await page.locator('#mailpitStopBtn').isVisible(), false);
      assert.deepEqual((await control.calls('stop_mailpit')).map((c) => c.args), [{ id: 6 }]);
    });
  });
});
