// The page by keyboard alone and at its smallest size: every dialog kind is modal, takes the
// focus, keeps Tab inside, closes with Escape and hands the focus back; the menu follows the
// menu pattern; floating lists and toasts stay clear of the dialog's own fields and buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, SIZES, siteView, okAccess, waitForText, screenshot } from './harness.mjs';

const servers = [
  { id: 'nginx', label: 'nginx', version: '1.30.4', available: true, note: '' },
  { id: 'apache', label: 'Apache', version: null, available: true, note: '' },
];
const engines = [
  { id: 'mariadb', label: 'MariaDB', available: true, note: 'The default engine' },
  { id: 'mysql', label: 'MySQL', available: true, note: 'Oracle MySQL' },
];
const DB_VERSIONS = ['11.8.8', '11.4.5', '10.11.14', '10.6.23', '10.5.29', '10.4.34', '10.3.39', '10.2.44', '10.1.48', '10.0.38'];

const active = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el ? el.id || el.className : null;
});
const insideOpenDialog = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return !!(el && el.closest('dialog[open]'));
});
const rect = (page, sel) => page.locator(sel).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
});
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('keyboard and smallest size', async (t) => {
  const { withPage } = await suite(t);
  const alpha = (fields) => siteView({ id: 1, name: 'alpha', status: 'running', ...fields });
  const scripts = {
    list_web_servers: { ok: servers }, list_db_engines: { ok: engines }, list_db_versions: { ok: DB_VERSIONS },
  };

  await t.test('each dialog kind takes the focus, keeps Tab inside, cancels with Escape and gives the focus back', async () => {
    // control: what opens it; first: what has the focus on opening; dialog: the element.
    const kinds = [
      { kind: 'create', control: '#addBtn2', first: 'f-name', dialog: '#createModal' },
      { kind: 'prompt', control: '#ovChangeDomain', first: 'dlg-input', dialog: '#dialog' },
      { kind: 'select', control: '#ovChangeWeb', first: 'dlg-select', dialog: '#dialog' },
      { kind: 'database', control: '#ovChangeDb', first: 'dlg-engine', dialog: '#dialog' },
      { kind: 'picker', control: '#ovChangePhp', first: 'dlg-search', dialog: '#dialog' },
      { kind: 'confirm', control: '#ovTrustBtn', first: 'dlg-ok', dialog: '#dialog' },
      { kind: 'message', control: '#navAbout', first: 'dlg-ok', dialog: '#dialog' },
    ];
    await withPage({ sites: [alpha({ https: true })], access: okAccess('alpha.local'), scripts }, async ({ page }) => {
      await page.locator('.site-row').click();
      for (const k of kinds) {
        await page.locator(k.control).focus();
        await page.keyboard.press('Enter');
        await page.locator(k.dialog).waitFor({ state: 'visible' });
        await page.waitForFunction((id) => document.activeElement && document.activeElement.id === id, k.first);
        if (k.kind === 'database') {
          await page.waitForFunction(() => { const el = document.getElementById('dlg-dbver'); return !!el && el.value === '11.4.5'; });
        }
        // The page behind is inert: the opener cannot be reached or pressed again.
        assert.equal(await page.locator(k.control).evaluate((el) => el.closest('[inert]') !== null || !!document.querySelector('dialog[open]')), true);
        const stops = await page.locator(k.dialog).evaluate((d) => Array.from(d.querySelectorAll('button, input, select'))
          .filter((el) => !el.disabled && el.getClientRects().length > 0).length);
        // A full round of Tab, and one of Shift+Tab, visits every control and comes back to
        // where it started without ever leaving the dialog.
        for (const key of ['Tab', 'Shift+Tab']) {
          const seen = new Set();
          for (let i = 0; i < stops; i++) {
            await page.keyboard.press(key);
            assert.equal(await insideOpenDialog(page), true, `${k.kind}: ${key} ${i + 1} left the dialog`);
            seen.add(await active(page));
          }
          assert.equal(seen.size, stops, `${k.kind}: ${key} visits every control: ${[...seen]}`);
          assert.equal(await active(page), k.first, `${k.kind}: ${key} comes round`);
        }
        await page.keyboard.press('Escape');
        await page.locator(k.dialog).waitFor({ state: 'hidden' });
        assert.equal(await active(page), k.control.slice(1), k.kind + ': focus back on the opener');
        assert.equal(await page.locator('dialog[open]').count(), 0);
      }
    });
  });

  await t.test('Escape closes an open list first, and Enter confirms where the value is complete', async () => {
    const site = alpha();
    await withPage({ sites: [site], access: okAccess('alpha.local'), scripts: {
      ...scripts,
      change_domain: { ok: { ...site, domain: 'beta.test' } },
      change_web_server: { ok: { ...site, webServer: 'apache' } },
      change_database: { ok: { ...site, dbVersion: '10.6.23' } },
    } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('#ovChangeDb').click();
      await page.waitForFunction(() => { const el = document.getElementById('dlg-dbver'); return !!el && el.value === '11.4.5'; });
      await page.locator('#dlg-dbver').focus();
      assert.equal(await page.locator('#dlg-dblist').isVisible(), true);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#dlg-dblist').isVisible(), false);
      assert.equal(await page.locator('#dialog').isVisible(), true);
      await page.locator('#dlg-dbver').fill('10.6');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#dialog').isVisible(), true, 'an incomplete version is not confirmed');
      await page.locator('#dlg-dbver').fill('10.6.23');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Enter');
      await waitForText(page, '#toastText', 'Now running MariaDB 10.6.23');
      assert.deepEqual((await control.calls('change_database')).map((c) => c.args), [{ id: 1, engine: 'mariadb', version: '10.6.23' }]);
      assert.equal(await active(page), 'ovChangeDb');

      await page.keyboard.press('Enter');
      await page.locator('#dialog').waitFor({ state: 'visible' });
      await page.keyboard.press('Escape');
      await page.locator('#ovChangeDomain').focus();
      await page.keyboard.press('Enter');
      await page.keyboard.type('beta.test');
      await page.keyboard.press('Enter');
      await waitForText(page, '#toastText', 'Now at beta.test');
      assert.deepEqual((await control.calls('change_domain')).map((c) => c.args), [{ id: 1, domain: 'beta.test' }]);

      await page.locator('#ovChangeWeb').focus();
      await page.keyboard.press('Enter');
      await page.locator('#dlg-select').selectOption('Apache');
      await page.keyboard.press('Enter');
      await waitForText(page, '#toastText', 'Now served by Apache');
      assert.deepEqual((await control.calls('change_web_server')).map((c) => c.args), [{ id: 1, server: 'apache' }]);
    });
  });

  await t.test('the create dialog selects the kept name and Enter in a field creates the site', async () => {
    const first = siteView({ id: 7, name: 'mysite', status: 'running' });
    const second = siteView({ id: 8, name: 'second', status: 'running' });
    await withPage({ sites: [], access: okAccess('mysite.local'), scripts: { create_site: { ok: first } } }, async ({ page, control }) => {
      await page.locator('#addBtn').focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement.id === 'f-name');
      await page.keyboard.type('mysite');
      await page.keyboard.press('Enter');
      await waitForText(page, '#toastText', 'Site created: mysite');
      assert.equal(await page.locator('#createModal').isVisible(), false);
      assert.equal(await active(page), 'addBtn');

      await control.script('create_site', { ok: second });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement.id === 'f-name');
      await page.keyboard.type('second');
      assert.equal(await page.locator('#f-name').inputValue(), 'second');
      await page.locator('#f-title').focus();
      await page.keyboard.press('Enter');
      await waitForText(page, '#toastText', 'Site created: second');
      assert.deepEqual((await control.calls('create_site')).map((c) => [c.args.opts.name, c.args.opts.domain]),
        [['mysite', 'mysite.local'], ['second', 'second.local']]);
    });
  });

  await t.test('the menu by keys: first entry focused, arrows, Home and End, Enter chooses, Escape and Tab close', async () => {
    const sites = [alpha(), siteView({ id: 2, name: 'beta' })];
    await withPage({ sites, access: okAccess('alpha.local') }, async ({ page }) => {
      await page.locator('.site-row', { hasText: 'alpha' }).click();
      await page.locator('#moreBtn').focus();
      await page.keyboard.press('Enter');
      await page.locator('#ctxMenu').waitFor({ state: 'visible' });
      // The button's tooltip cannot cover the open menu; its name stays for assistive tools.
      assert.equal(await page.locator('#moreBtn').getAttribute('title'), null);
      assert.equal(await page.locator('#moreBtn').getAttribute('aria-expanded'), 'true');
      const walk = [
        [null, 'ctxClone'], ['ArrowDown', 'ctxImport'], ['ArrowDown', 'ctxExport'], ['ArrowDown', 'ctxDelete'],
        ['ArrowDown', 'ctxClone'], ['ArrowUp', 'ctxDelete'], ['Home', 'ctxClone'], ['End', 'ctxDelete'],
      ];
      for (const [key, id] of walk) {
        if (key) await page.keyboard.press(key);
        assert.equal(await active(page), id, String(key));
      }
      for (const key of ['Escape', 'Tab']) {
        await page.keyboard.press(key);
        assert.equal(await page.locator('#ctxMenu').isVisible(), false, key);
        assert.equal(await active(page), 'moreBtn', key);
        assert.equal(await page.locator('#moreBtn').getAttribute('title'), 'More');
        await page.keyboard.press('Enter');
        await page.locator('#ctxMenu').waitFor({ state: 'visible' });
      }
      await page.keyboard.press('End');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      await page.locator('#dialog').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#dlg-title').textContent(), 'Export site');
      assert.equal(await active(page), 'dlg-input');
      await page.keyboard.press('Escape');
      assert.equal(await active(page), 'moreBtn');

      // The list's own menu, from the row with the menu key.
      await page.locator('.site-row', { hasText: 'beta' }).focus();
      await page.keyboard.press('Shift+F10');
      await page.locator('#ctxMenu').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#dvName').textContent(), 'beta');
      assert.equal(await active(page), 'ctxStartStop');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator(':focus').textContent(), await page.locator('.site-row', { hasText: 'beta' }).textContent());
    });
  });

  for (const size of Object.values(SIZES)) {
    const name = `${size.width}x${size.height}`;
    await t.test(`at ${name} floating lists open over the dialog and toasts stay clear of it`, async () => {
      await withPage({ size, sites: [alpha()], access: okAccess('alpha.local'), php: ['8.4.20', '8.3.30', '8.2.28', '8.1.32', '8.0.30', '7.4.33', '7.3.33', '7.2.34', '7.1.33', '7.0.33'], scripts }, async ({ page, control }) => {
        await page.locator('.site-row').click();
        await page.locator('#ovChangeDb').click();
        await page.waitForFunction(() => { const el = document.getElementById('dlg-dbver'); return !!el && el.value === '11.4.5'; });
        await page.locator('#dlg-dbver').fill('1');
        const list = await rect(page, '#dlg-dblist');
        const field = await rect(page, '#dlg-dbver');
        const engine = await rect(page, '#dlg-engine');
        const body = await page.locator('#dlg-body').evaluate((b) => b.scrollTop);
        assert.equal(body, 0, 'the dialog body did not scroll');
        assert.ok(list.top >= field.bottom && list.bottom <= size.height, 'the list lies below its field, inside the window ' + JSON.stringify([list, field]));
        assert.ok(!overlaps(list, field) && !overlaps(list, engine), 'the engine and the typed field stay in view');
        assert.ok(list.bottom - list.top >= 120, 'the list shows several rows');
        await screenshot(page, `database-list-${name}`);
        await page.keyboard.press('Escape');
        await page.keyboard.press('Escape');

        await page.locator('#addBtn2').click();
        await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'f-name');
        await page.locator('#f-php').focus();
        await page.locator('#f-php-list').waitFor({ state: 'visible' });
        const php = await rect(page, '#f-php-list');
        assert.ok(php.top >= 0 && php.bottom <= size.height, 'the PHP list lies inside the window ' + JSON.stringify(php));
        const hit = await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y).closest('#f-php-list'), { x: php.left + 20, y: php.bottom - 6 });
        assert.equal(hit, true, 'nothing covers the end of the PHP list');
        await screenshot(page, `create-php-list-${name}`);
        await page.keyboard.press('Escape');
        await page.locator('#f-name').fill('');
        await page.locator('#submitCreate').click();
        await waitForText(page, '#toastText', 'Enter a site name');
        await control.progress({ action: 'Downloading', label: 'PHP 8.4.20', percent: 40, done: false });
        await page.locator('#toast.show', { hasText: 'Downloading' }).waitFor();
        await page.waitForTimeout(250);
        const shown = await rect(page, '#toast');
        for (const button of ['#submitCreate', '#cancelCreate', '#createModal .modal']) {
          assert.equal(overlaps(shown, await rect(page, button)), false, button + ' is clear of the toast');
        }
        await screenshot(page, `create-toast-${name}`);
        // And it sits in the top layer, drawn above the dialog and its backdrop.
        assert.equal(await page.locator('#toast').evaluate((el) => el.matches(':popover-open')), true);
      });
    });
  }
});
