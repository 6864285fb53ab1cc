// The dialogs and the flows that make or change sites: the create dialog and its domain rule,
// the version pickers, web server and database changes, HTTPS, the certificate, the domain,
// and the context menu with clone, import, export and delete.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, siteView, okAccess, badAccess, waitForText } from './harness.mjs';

const PHP = ['8.4.20', '8.3.30', '8.1.32', '8.1.2', '7.4.33', '5.8.1'];
const WP = ['latest', '6.8.2', '6.7.2', '6.6.2'];

test('flows', async (t) => {
  const { withPage } = await suite(t);
  const alpha = (fields) => siteView({ id: 1, name: 'alpha', status: 'running', ...fields });
  const dialogOpen = (page) => page.locator('#dialog').waitFor({ state: 'visible' });
  // Opens the create dialog and waits for its name field to take the focus, as it does by itself.
  const openCreate = async (page, button) => {
    await page.locator(button || '#addBtn').click();
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'f-name');
  };
  const rowTexts = (page) => page.locator('#dlg-list .combo-row > span:first-child').allTextContents();

  await t.test('the domain preview follows the name and extension rule', async () => {
    const cases = [
      ['My Blog!', 'TEST.', 'my-blog.test'],
      ['', '.local', 'my-blog.local'],
      ['  Shop  ', '', 'shop.local'],
      ['Café & Bar', '..Site..', 'caf-bar.site'],
      ['---', ' .WP ', 'my-blog.wp'],
      ['a_b.c', 'localhost', 'a-b-c.localhost'],
    ];
    await withPage({ sites: [] }, async ({ page }) => {
      await openCreate(page);
      for (const [name, ext, domain] of cases) {
        await page.locator('#f-name').fill(name);
        await page.locator('#f-tld').fill(ext);
        assert.equal(await page.locator('#f-domain-preview').textContent(), domain, `${name} + ${ext}`);
      }
    });
  });

  await t.test('the extension and PHP fields suggest, filter and offer what is not listed', async () => {
    const rows = (page, list) => page.locator(list + ' .combo-row > span:first-child').allTextContents();
    await withPage({ sites: [], php: PHP }, async ({ page }) => {
      await openCreate(page);
      await page.locator('#f-tld').focus();
      assert.deepEqual(await rows(page, '#f-tld-list'), ['.local', '.test', '.localhost', '.site', '.wp']);
      assert.equal(await page.locator('#f-tld-list .combo-row.active').textContent(), '.localdefault');
      const cases = [
        ['te', ['.test', '.site'], null],
        ['.l', ['.local', '.localhost'], null],
        ['site', ['.site'], null],
        ['Dev', [], 'Use .dev — any extension works locally.'],
        ['', ['.local', '.test', '.localhost', '.site', '.wp'], null],
      ];
      for (const [typed, expected, none] of cases) {
        await page.locator('#f-tld').fill(typed);
        assert.deepEqual(await rows(page, '#f-tld-list'), expected, typed);
        if (none) assert.equal(await page.locator('#f-tld-list .combo-none').textContent(), none);
      }
      await page.locator('#f-tld').fill('');
      await page.locator('#f-tld').press('ArrowDown');
      await page.locator('#f-tld').press('ArrowDown');
      await page.locator('#f-tld').press('Enter');
      assert.equal(await page.locator('#f-tld').inputValue(), '.test');
      assert.equal(await page.locator('#f-domain-preview').textContent(), 'my-blog.test');
      // Escape closes an open list first, and only then the dialog.
      await page.locator('#f-tld').press('ArrowDown');
      assert.equal(await page.locator('#f-tld-list').isVisible(), true);
      await page.locator('#f-tld').press('Escape');
      assert.equal(await page.locator('#f-tld-list').isVisible(), false);
      assert.equal(await page.locator('#createModal').isVisible(), true);

      await page.locator('#f-php').focus();
      assert.deepEqual(await rows(page, '#f-php-list'), PHP);
      await page.locator('#f-php').fill('7.4');
      assert.deepEqual(await rows(page, '#f-php-list'), ['7.4.33']);
      await page.locator('#f-php-list .combo-row').first().dispatchEvent('mousedown');
      assert.equal(await page.locator('#f-php').inputValue(), '7.4.33');
      await page.locator('#f-php').fill('9.9.9');
      assert.equal(await page.locator('#f-php-list').textContent(), 'Not in the index — will be downloaded directly if it exists.');
      await page.locator('#f-php').fill('9.9');
      assert.equal(await page.locator('#f-php-list').textContent(), 'No matching version.');
    });
  });

  await t.test('create sends the options with their exact keys and selects the new site', async () => {
    const created = siteView({ id: 11, name: 'My Blog!', domain: 'my-blog.test', status: 'running' });
    await withPage({ sites: [], php: PHP, wp: WP, access: okAccess('my-blog.test'), scripts: { create_site: { ok: created } } }, async ({ page, control }) => {
      await openCreate(page, '#emptyCreate');
      assert.equal(await page.locator('#f-php').inputValue(), '8.4.20');
      assert.deepEqual(await page.locator('#f-wp option').allTextContents(), ['6.8.2 (Latest)', '6.7.2', '6.6.2']);
      assert.equal(await page.locator('#f-php-hint').textContent(), '6 versions available — type to filter (e.g. 8.1)');
      await page.locator('#f-name').fill('  My Blog!  ');
      await page.locator('#f-tld').fill('TEST.');
      await page.locator('#submitCreate').click();
      await page.locator('#createModal').waitFor({ state: 'hidden' });
      const [call] = await control.calls('create_site');
      assert.deepEqual(Object.keys(call.args), ['opts']);
      assert.deepEqual(Object.keys(call.args.opts), ['name', 'domain', 'phpVersion', 'wpVersion', 'title', 'adminUser', 'adminPassword', 'adminEmail']);
      assert.deepEqual(call.args.opts, {
        name: 'My Blog!', domain: 'my-blog.test', phpVersion: '8.4.20', wpVersion: 'latest', title: 'My Blog!',
        adminUser: 'admin', adminPassword: 'quenbird', adminEmail: 'admin@example.com',
      });
      assert.equal(await page.locator('#dvName').textContent(), 'My Blog!');
      assert.equal(await page.locator('.site-row.selected .site-name').textContent(), 'My Blog!');
      assert.equal(await page.locator('#toastText').textContent(), 'Site created: My Blog!');
      await control.waitForCalls('site_access');
    });
  });

  await t.test('the create dialog refuses what it cannot send and keeps its values after an error', async () => {
    await withPage({ sites: [], php: PHP, scripts: { create_site: { err: { kind: 'conflict', detail: 'a site named shop exists' } } } }, async ({ page, control }) => {
      await openCreate(page, '#addBtn2');
      await page.locator('#submitCreate').click();
      await waitForText(page, '#toastText', 'Enter a site name');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'f-name');
      await page.locator('#f-name').fill('shop');
      await page.locator('#f-php').fill('8.1');
      await page.locator('#submitCreate').click();
      await waitForText(page, '#toastText', 'Pick a full PHP version, e.g. 8.1.32');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'f-php');
      assert.deepEqual(await control.calls('create_site'), []);

      await page.locator('#f-php').fill('8.1.32');
      await page.locator('#f-title').fill('Shop');
      await page.locator('#f-wp').selectOption('6.7.2');
      await page.locator('#submitCreate').click();
      await waitForText(page, '#toastText', 'a site named shop exists');
      assert.equal(await page.locator('#createModal').isVisible(), true);
      assert.equal(await page.locator('#submitCreate').textContent(), 'Create site');
      assert.equal(await page.locator('#submitCreate').isDisabled(), false);

      await page.locator('#closeCreate').click();
      await openCreate(page);
      assert.deepEqual(
        [await page.locator('#f-name').inputValue(), await page.locator('#f-php').inputValue(), await page.locator('#f-title').inputValue(), await page.locator('#f-wp').inputValue()],
        ['shop', '8.1.32', 'Shop', '6.7.2']);
      assert.equal(await page.locator('#f-domain-preview').textContent(), 'shop.local');
    });
  });

  await t.test('blueprints fill the versions and are saved with their exact keys', async () => {
    // The blueprint commands run for real against the host's store.
    await withPage({ sites: [], php: PHP, wp: WP }, async ({ page, control }) => {
      await openCreate(page);
      await page.locator('#f-php').fill('8.1.32');
      await page.locator('#f-wp').selectOption('6.6.2');
      await page.locator('#saveBlueprintBtn').click();
      await dialogOpen(page);
      assert.equal(await page.locator('#dlg-input').inputValue(), 'PHP 8.1.32 + WP 6.6.2');
      await page.locator('#dlg-input').fill('  Legacy shop  ');
      await page.locator('#dlg-ok').click();
      await waitForText(page, '#toastText', 'Blueprint saved');
      assert.deepEqual((await control.calls('create_blueprint')).map((c) => c.args), [{ name: 'Legacy shop', phpVersion: '8.1.32', wpVersion: '6.6.2' }]);
      assert.deepEqual(await page.locator('#f-blueprint option').allTextContents(),
        ['None — choose versions below', 'Legacy shop — PHP 8.1.32, WordPress 6.6.2']);

      await page.locator('#f-php').fill('8.4.20');
      await page.locator('#f-wp').selectOption('latest');
      await page.locator('#f-blueprint').selectOption({ label: 'Legacy shop — PHP 8.1.32, WordPress 6.6.2' });
      assert.equal(await page.locator('#f-php').inputValue(), '8.1.32');
      assert.equal(await page.locator('#f-wp').inputValue(), '6.6.2');
      await waitForText(page, '#toastText', 'Using blueprint Legacy shop');

      await page.locator('#f-php').fill('8.1');
      await page.locator('#saveBlueprintBtn').click();
      await waitForText(page, '#toastText', 'Pick a full PHP version first');
      assert.equal(await page.locator('#dialog').isVisible(), false);
    });
  });

  await t.test('the PHP picker lists prefix matches first and takes versions that are not listed', async () => {
    const site = alpha({ phpVersion: '8.3.30' });
    await withPage({ sites: [site], php: PHP, access: okAccess('alpha.local'), scripts: { change_php_version: { ok: { ...site, phpVersion: '8.1.99' } } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('#ovChangePhp').click();
      await dialogOpen(page);
      assert.equal(await page.locator('#dlg-title').textContent(), 'Change PHP version');
      assert.equal(await page.locator('#dlg-search').getAttribute('placeholder'), 'Search — currently 8.3.30');
      assert.deepEqual(await rowTexts(page), PHP);
      assert.equal(await page.locator('#dlg-list .combo-row', { hasText: '8.3.30' }).locator('.tag').textContent(), 'current');
      assert.equal(await page.locator('#dlg-list .combo-row', { hasText: '8.4.20' }).locator('.tag').textContent(), 'newest');
      assert.equal(await page.locator('#dlg-ok').isDisabled(), true);

      await page.locator('#dlg-search').fill('8.1');
      assert.deepEqual(await rowTexts(page), ['8.1.32', '8.1.2', '5.8.1']);
      assert.equal(await page.locator('#dlg-ok').isDisabled(), true);
      await page.locator('#dlg-search').fill('8.1.99');
      assert.equal(await page.locator('#dlg-list').textContent(), 'Not in the index — will be downloaded directly if it exists.');
      assert.equal(await page.locator('#dlg-ok').isDisabled(), false);
      await page.locator('#dlg-ok').click();
      await waitForText(page, '#toastText', 'Now running PHP 8.1.99');
      assert.deepEqual((await control.calls('change_php_version')).map((c) => c.args), [{ id: 1, version: '8.1.99' }]);
      assert.equal(await page.locator('#ov-php').textContent(), 'PHP 8.1.99');
      // The picker leaves nothing of its shape behind.
      assert.equal(await page.locator('#dlg-box.tall').count(), 0);
    });
  });

  await t.test('a picker row click applies it at once, and the current version does nothing', async () => {
    const site = alpha({ phpVersion: '8.3.30' });
    await withPage({ sites: [site], php: PHP, access: okAccess('alpha.local'), scripts: { change_php_version: { ok: { ...site, phpVersion: '7.4.33' } } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('#ovChangePhp').click();
      await page.locator('#dlg-list .combo-row', { hasText: '8.3.30' }).click();
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      assert.deepEqual(await control.calls('change_php_version'), []);
      await page.locator('#ovChangePhp').click();
      await page.locator('#dlg-search').press('ArrowUp');
      await page.locator('#dlg-search').press('ArrowUp');
      await page.locator('#dlg-search').press('Enter');
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      await control.waitForCalls('change_php_version');
      // Up from no row wraps to the last (5.8.1), once more to 7.4.33.
      assert.deepEqual((await control.calls('change_php_version')).map((c) => c.args), [{ id: 1, version: '7.4.33' }]);
    });
  });

  await t.test('the WordPress picker drops incomplete entries and takes two groups as complete', async () => {
    const site = alpha({ wpVersion: '6.7.2' });
    await withPage({ sites: [site], wp: WP, access: okAccess('alpha.local'), scripts: { change_wp_version: { ok: { ...site, wpVersion: '7.1' } } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('#ovChangeWp').click();
      await dialogOpen(page);
      assert.deepEqual(await rowTexts(page), ['6.8.2', '6.7.2', '6.6.2']);
      assert.equal(await page.locator('#dlg-body .hint').textContent(), '3 releases available — type to filter (e.g. 6.8)');
      await page.locator('#dlg-search').fill('7.1');
      assert.equal(await page.locator('#dlg-ok').isDisabled(), false);
      await page.locator('#dlg-search').press('Enter');
      await waitForText(page, '#toastText', 'Now running WordPress 7.1');
      assert.deepEqual((await control.calls('change_wp_version')).map((c) => c.args), [{ id: 1, version: '7.1' }]);
      assert.equal(await page.locator('#ov-wp').textContent(), 'WordPress 7.1');
    });
  });

  const servers = [
    { id: 'nginx', label: 'nginx', version: '1.30.4', available: true, note: '' },
    { id: 'apache', label: 'Apache', version: null, available: true, note: 'downloaded the first time' },
  ];
  const engines = [
    { id: 'mariadb', label: 'MariaDB', available: true, note: 'The default engine' },
    { id: 'mysql', label: 'MySQL', available: false, note: 'not offered on this system' },
  ];

  await t.test('every change flow sends its command, and a failed server or database change reloads the list', async () => {
    const failure = { err: { kind: 'service', detail: 'the site did not come back' } };
    const flows = [
      {
        name: 'web server', scripts: { list_web_servers: { ok: servers } },
        run: async (page) => {
          await page.locator('#ovChangeWeb').click();
          await dialogOpen(page);
          await page.locator('#dlg-select').selectOption('Apache');
          await page.locator('#dlg-ok').click();
        },
        cmd: 'change_web_server', args: { id: 1, server: 'apache' }, answer: { webServer: 'apache' }, done: 'Now served by Apache', refreshes: true,
      },
      {
        name: 'database', scripts: { list_db_engines: { ok: engines }, list_db_versions: { ok: ['11.8.2', '11.4.5', '10.11.10'] } },
        run: async (page) => {
          await page.locator('#ovChangeDb').click();
          await dialogOpen(page);
          await waitForText(page, '#dlg-engine-note', 'The default engine');
          await page.waitForFunction(() => document.getElementById('dlg-dbver').value === '11.4.5');
          await page.locator('#dlg-dbver').fill('11.8.2');
          await page.locator('#dlg-ok').click();
        },
        cmd: 'change_database', args: { id: 1, engine: 'mariadb', version: '11.8.2' }, answer: { dbVersion: '11.8.2' }, done: 'Now running MariaDB 11.8.2', refreshes: true,
      },
      {
        name: 'domain',
        run: async (page) => {
          await page.locator('#ovChangeDomain').click();
          await dialogOpen(page);
          await page.locator('#dlg-input').fill('  shop.test ');
          await page.locator('#dlg-input').press('Enter');
        },
        cmd: 'change_domain', args: { id: 1, domain: 'shop.test' }, answer: { domain: 'shop.test' }, done: 'Now at shop.test', refreshes: false,
      },
      {
        name: 'https',
        run: async (page) => { await page.locator('#ov-https').click({ force: true }); },
        cmd: 'set_site_https', args: { id: 1, on: true }, answer: { https: true }, done: 'Now serving https — trust the certificate if the browser warns', refreshes: false,
      },
      {
        name: 'clone',
        run: async (page) => {
          await page.locator('#moreBtn').click();
          await page.locator('#ctxClone').click();
          await dialogOpen(page);
          await page.locator('#dlg-input').fill(' alpha-two ');
          await page.locator('#dlg-ok').click();
        },
        cmd: 'clone_site', args: { id: 1, newName: 'alpha-two' }, answer: { id: 2, name: 'alpha-two' }, done: 'Cloned as alpha-two', refreshes: false,
      },
      {
        name: 'export',
        run: async (page) => {
          await page.locator('#moreBtn').click();
          await page.locator('#ctxExport').click();
          await dialogOpen(page);
          assert.equal(await page.locator('#dlg-input').inputValue(), 'alpha.zip');
          await page.locator('#dlg-ok').click();
        },
        cmd: 'export_site', args: { id: 1, dest: 'alpha.zip' }, answerValue: '/home/ada/alpha.zip', done: 'Exported to /home/ada/alpha.zip', refreshes: false,
      },
    ];
    for (const flow of flows) {
      for (const outcome of ['ok', 'err']) {
        const site = alpha();
        const answer = flow.answerValue !== undefined ? flow.answerValue : { ...site, ...flow.answer };
        const scripts = { ...(flow.scripts || {}), [flow.cmd]: outcome === 'ok' ? { ok: answer } : failure };
        await withPage({ sites: [site], access: okAccess('alpha.local'), scripts }, async ({ page, control }) => {
          await page.locator('.site-row').click();
          const listsBefore = (await control.calls('list_sites')).length;
          await flow.run(page);
          await control.waitForCalls(flow.cmd);
          assert.deepEqual((await control.calls(flow.cmd)).map((c) => c.args), [flow.args], flow.name);
          for (const list of Object.keys(flow.scripts || {})) {
            const expected = list === 'list_db_versions' ? { engine: 'mariadb' } : {};
            assert.deepEqual((await control.calls(list)).map((c) => c.args), [expected], list);
          }
          if (outcome === 'ok') {
            await waitForText(page, '#toastText', flow.done);
          } else {
            await waitForText(page, '#toastText', 'the site did not come back');
            if (flow.refreshes) await control.waitForCalls('list_sites', listsBefore + 1);
            else await page.waitForTimeout(150);
            const lists = (await control.calls('list_sites')).length - listsBefore;
            assert.equal(lists, flow.refreshes ? 1 : 0, flow.name + ' refresh after a failure');
          }
        });
      }
    }
  });

  await t.test('a failed HTTPS switch goes back and a failed domain change restores its link', async () => {
    const site = alpha();
    const failure = { err: { kind: 'validation', detail: 'no' } };
    await withPage({ sites: [site], access: okAccess('alpha.local'), scripts: { set_site_https: failure, change_domain: failure } }, async ({ page }) => {
      await page.locator('.site-row').click();
      await page.locator('#ov-https').click({ force: true });
      await waitForText(page, '#toastText', 'no');
      assert.equal(await page.locator('#ov-https').isChecked(), false);
      assert.equal(await page.locator('#ov-https').isDisabled(), false);
      await page.locator('#ovChangeDomain').click();
      await page.locator('#dlg-input').fill('other.test');
      await page.locator('#dlg-ok').click();
      await page.waitForFunction(() => document.getElementById('ovChangeDomain').textContent === 'Change' && !document.getElementById('ovChangeDomain').disabled);
    });
  });

  await t.test('web server and database dialogs explain what cannot be chosen', async () => {
    const site = alpha();
    const onlyNginx = [servers[0], { ...servers[1], available: false, note: 'no Apache build for this system' }];
    await withPage({ sites: [site], access: okAccess('alpha.local'), scripts: { list_web_servers: { ok: onlyNginx }, list_db_engines: { ok: engines }, list_db_versions: { ok: ['11.4.5'] } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('#ovChangeWeb').click();
      await waitForText(page, '#toastText', 'Apache: no Apache build for this system');
      assert.equal(await page.locator('#dialog').isVisible(), false);

      await page.locator('#ovChangeDb').click();
      await dialogOpen(page);
      assert.deepEqual(await page.locator('#dlg-engine option').allTextContents(), ['MariaDB', 'MySQL — unavailable']);
      assert.equal(await page.locator('#dlg-engine option[value="mysql"]').isDisabled(), true);
      await page.waitForFunction(() => document.getElementById('dlg-dbver').value === '11.4.5');
      await page.locator('#dlg-dbver').fill('11.4');
      assert.equal(await page.locator('#dlg-ok').isDisabled(), true);
      await page.locator('#dlg-dbver').fill('11.4.5');
      await page.locator('#dlg-ok').click();
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      await page.waitForTimeout(100);
      // The same engine and version: nothing is sent.
      assert.deepEqual(await control.calls('change_database'), []);
      assert.deepEqual((await control.calls('list_db_versions')).map((c) => c.args), [{ engine: 'mariadb' }]);
    });
  });

  await t.test('trusting the certificate asks through the system password prompt and reports problems', async () => {
    const site = alpha({ https: true });
    await withPage({ sites: [site], access: okAccess('alpha.local'), scripts: { trust_ssl: { ok: ['the trust store could not be updated', 'Firefox keeps its own store'] } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      await page.locator('#ovTrustBtn').click();
      await dialogOpen(page);
      const ask = await page.locator('#dlg-body').textContent();
      assert.match(ask, /system will ask for your password/);
      assert.doesNotMatch(ask, /administrator approval/);
      await page.locator('#dlg-ok').click();
      await waitForText(page, '#dlg-title', 'Certificate partly installed');
      assert.equal(await page.locator('#dlg-body').textContent(), 'the trust store could not be updated\n\nFirefox keeps its own store');
      assert.equal(await page.locator('#dlg-ok').textContent(), 'Close');
      assert.equal(await page.locator('#dlg-cancel').isVisible(), false);
      await page.locator('#dlg-ok').click();
      assert.deepEqual((await control.calls('trust_ssl')).map((c) => c.args), [{}]);
    });
  });

  await t.test('the menu for a site and the More menu show their own entries', async () => {
    const sites = [alpha(), siteView({ id: 2, name: 'beta', status: 'stopped' })];
    await withPage({ sites, access: okAccess('alpha.local') }, async ({ page }) => {
      const visible = async () => {
        const ids = ['ctxStartStop', 'ctxOpen', 'ctxAdmin', 'ctxFolder', 'ctxClone', 'ctxImport', 'ctxExport', 'ctxDelete'];
        const out = [];
        for (const id of ids) if (await page.locator('#' + id).isVisible()) out.push(id);
        return out;
      };
      await page.locator('.site-row', { hasText: 'beta' }).click({ button: 'right' });
      assert.equal(await page.locator('#dvName').textContent(), 'beta');
      assert.deepEqual(await visible(), ['ctxStartStop', 'ctxOpen', 'ctxAdmin', 'ctxFolder', 'ctxClone', 'ctxExport', 'ctxDelete']);
      assert.equal(await page.locator('#ctxStartStopLabel').textContent(), 'Start site');
      await page.locator('#ov-domain').click({ button: 'right' });
      assert.equal(await page.locator('#ctxMenu').isVisible(), false);

      await page.locator('.site-row', { hasText: 'alpha' }).click({ button: 'right' });
      assert.equal(await page.locator('#ctxStartStopLabel').textContent(), 'Stop site');
      await page.mouse.click(700, 400);
      assert.equal(await page.locator('#ctxMenu').isVisible(), false);

      await page.locator('#moreBtn').click();
      assert.deepEqual(await visible(), ['ctxClone', 'ctxImport', 'ctxExport', 'ctxDelete']);
      const menu = await page.locator('#ctxMenu').boundingBox();
      const more = await page.locator('#moreBtn').boundingBox();
      assert.equal(menu.x, more.x + more.width - 188);
      assert.equal(menu.y, more.y + more.height + 6);
      assert.ok(menu.x + menu.width <= 1100 - 8);
    });
  });

  await t.test('import warns about the archive\'s code and proposes the archive\'s name', async () => {
    const imported = siteView({ id: 5, name: 'Shop', status: 'stopped' });
    const cases = [['C:\\exports\\Shop.ZIP', 'Shop'], ['/home/ada/backups/blog.zip', 'blog'], ['plain', 'plain'], ['/tmp/site.zip.bak', 'site.zip.bak']];
    await withPage({ sites: [alpha()], access: okAccess('alpha.local'), scripts: { import_site: { ok: imported } } }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      for (const [zip, name] of cases) {
        await page.locator('#moreBtn').click();
        await page.locator('#ctxImport').click();
        await dialogOpen(page);
        assert.match(await page.locator('#dlg-body').textContent(), /PHP code runs on this computer/);
        await page.locator('#dlg-input').fill(zip);
        await page.locator('#dlg-ok').click();
        await page.waitForFunction(() => document.querySelector('#dlg-body label').textContent === 'New site name');
        assert.equal(await page.locator('#dlg-input').inputValue(), name, zip);
        await page.locator('#dlg-cancel').click();
      }
      assert.deepEqual(await control.calls('import_site'), []);

      await page.locator('#moreBtn').click();
      await page.locator('#ctxImport').click();
      await page.locator('#dlg-input').fill('  C:\\exports\\Shop.ZIP ');
      await page.locator('#dlg-ok').click();
      await page.waitForFunction(() => document.querySelector('#dlg-body label').textContent === 'New site name');
      await page.locator('#dlg-ok').click();
      await waitForText(page, '#toastText', 'Imported as Shop');
      assert.deepEqual((await control.calls('import_site')).map((c) => c.args), [{ zip: 'C:\\exports\\Shop.ZIP', name: 'Shop' }]);
      assert.equal(await page.locator('#dvName').textContent(), 'Shop');
    });
  });

  await t.test('deleting the last site leaves the empty state', async () => {
    const sites = [alpha(), siteView({ id: 2, name: 'beta' })];
    await withPage({ sites, access: okAccess('alpha.local'), scripts: { delete_site: { ok: [] } } }, async ({ page, control }) => {
      await page.locator('.site-row', { hasText: 'alpha' }).click();
      await page.locator('#moreBtn').click();
      await page.locator('#ctxDelete').click();
      assert.equal(await page.locator('#dlg-ok').textContent(), 'Delete');
      assert.match(await page.locator('#dlg-ok').getAttribute('class'), /danger/);
      await page.locator('#dlg-ok').click();
      await waitForText(page, '#toastText', 'Site deleted');
      assert.equal(await page.locator('#dvName').textContent(), 'beta');

      await control.script('delete_site', { ok: ['the hosts entry could not be removed'] });
      await page.locator('#moreBtn').click();
      await page.locator('#ctxDelete').click();
      await page.locator('#dlg-ok').click();
      await waitForText(page, '#toastText', 'the hosts entry could not be removed');
      assert.equal(await page.locator('#toast.warn').count(), 1);
      await page.locator('#emptyState').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#detailView').isVisible(), false);
      assert.equal(await page.locator('#siteList').textContent(), 'No sites yet.Click New to create one.');
      assert.deepEqual((await control.calls('delete_site')).map((c) => c.args), [{ id: 1 }, { id: 2 }]);
    });
  });

  await t.test('dialogs close by Cancel, the close button and the backdrop, yielding nothing', async () => {
    await withPage({ sites: [alpha()], access: okAccess('alpha.local') }, async ({ page, control }) => {
      await page.locator('.site-row').click();
      for (const dismiss of ['#dlg-cancel', '#dlg-x', 'backdrop']) {
        await page.locator('#moreBtn').click();
        await page.locator('#ctxClone').click();
        await dialogOpen(page);
        if (dismiss === 'backdrop') await page.mouse.click(5, 5);
        else await page.locator(dismiss).click();
        await page.locator('#dialog').waitFor({ state: 'hidden' });
      }
      assert.deepEqual(await control.calls('clone_site'), []);
      await page.locator('#navAbout').click();
      assert.equal(await page.locator('#dlg-title').textContent(), 'Vornek');
      assert.equal(await page.locator('#dlg-body').textContent(),
        'A fast, native local WordPress development environment — PHP, MariaDB and nginx, no Docker.\n\nVersion 0.1.0');
      await page.locator('#dlg-ok').click();
    });
  });

  await t.test('an import whose name is taken asks for another name and keeps the archive', async () => {
    const imported = siteView({ id: 9, name: 'shop-2', status: 'stopped' });
    await withPage({ sites: [alpha()], access: okAccess('alpha.local'), scripts: { import_site: { ok: imported } } }, async ({ page, control }) => {
      await control.script('import_site', { err: { kind: 'conflict', detail: 'domain shop.local already exists' } }, { once: true });
      await page.locator('.site-row').click();
      await page.locator('#moreBtn').click();
      await page.locator('#ctxImport').click();
      await page.locator('#dlg-input').fill('shop.zip');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#dlg-body label').textContent === 'New site name');
      await page.keyboard.press('Enter');
      // The error stays in view while the name is asked again, with the last one selected.
      await waitForText(page, '#toastText', 'domain shop.local already exists');
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'dlg-input');
      assert.equal(await page.locator('#dlg-input').inputValue(), 'shop');
      await page.keyboard.type('shop-2');
      await page.keyboard.press('Enter');
      await waitForText(page, '#toastText', 'Imported as shop-2');
      assert.deepEqual((await control.calls('import_site')).map((c) => c.args), [{ zip: 'shop.zip', name: 'shop' }, { zip: 'shop.zip', name: 'shop-2' }]);

      // Any other failure ends the flow.
      await control.script('import_site', { err: { kind: 'internal', detail: 'the archive was not imported: damaged' } }, { once: true });
      await page.locator('#moreBtn').click();
      await page.locator('#ctxImport').click();
      await page.locator('#dlg-input').fill('bad.zip');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#dlg-body label').textContent === 'New site name');
      await page.keyboard.press('Enter');
      await waitForText(page, '#toastText', 'the archive was not imported: damaged');
      await page.locator('#dialog').waitFor({ state: 'hidden' });
    });
  });

  await t.test('the export result shows for the default time', async () => {
    await withPage({ sites: [alpha()], access: okAccess('alpha.local'), clock: true, scripts: { export_site: { ok: '/home/u/Downloads/alpha.zip' } } }, async ({ page }) => {
      await page.locator('.site-row').click();
      await page.locator('#moreBtn').click();
      await page.locator('#ctxExport').click();
      await page.keyboard.press('Enter');
      await waitForText(page, '#toastText', 'Exported to /home/u/Downloads/alpha.zip');
      await page.clock.runFor(2999);
      assert.equal(await page.locator('#toast.show').count(), 1);
      await page.clock.runFor(2);
      assert.equal(await page.locator('#toast.show').count(), 0);
    });
  });

  await t.test('an export, which restarts a running site, asks for its access report again', async () => {
    // While the site was down for packing, its report said its servers were not up; that report
    // must not outlive the restart, whether the export worked or not.
    const down = { ...badAccess('alpha.local', ['the site itself is not running (start it first)']), backendUp: false };
    const outcomes = [
      { answer: { ok: '/home/ada/alpha.zip' }, shown: 'Exported to /home/ada/alpha.zip' },
      { answer: { err: { kind: 'internal', detail: 'the archive was not written: disk full' } }, shown: 'the archive was not written: disk full' },
    ];
    for (const { answer, shown } of outcomes) {
      // The clock stands still, so no re-probe of the bad report comes in between.
      await withPage({ sites: [alpha()], access: down, clock: true, scripts: { export_site: answer } }, async ({ page, control }) => {
        await page.locator('.site-row').click();
        await page.locator('#accessBanner').waitFor({ state: 'visible' });
        await control.script('site_access', { ok: okAccess('alpha.local') });
        await page.locator('#moreBtn').click();
        await page.locator('#ctxExport').click();
        await dialogOpen(page);
        await page.keyboard.press('Enter');
        await waitForText(page, '#toastText', shown);
        const calls = await control.waitForCalls('site_access', 2);
        assert.deepEqual(calls.map((c) => c.args), [{ id: 1 }, { id: 1 }], shown);
        await page.locator('#accessBanner').waitFor({ state: 'hidden' });
        assert.equal(await page.locator('#dvPill').textContent(), 'Running');
      });
    }
  });

  await t.test('a floating list listens to the window only while it is open', async () => {
    // Keeps count of the resize and scroll listeners that were added and not yet removed.
    const init = () => {
      const live = [];
      const proto = EventTarget.prototype;
      const add = proto.addEventListener;
      const remove = proto.removeEventListener;
      const capture = (o) => (typeof o === 'boolean' ? o : !!(o && o.capture));
      const find = (target, type, fn, o) =>
        live.findIndex((l) => l.target === target && l.type === type && l.fn === fn && l.capture === capture(o));
      proto.addEventListener = function (type, fn, o) {
        if ((type === 'resize' || type === 'scroll') && fn && find(this, type, fn, o) < 0) live.push({ target: this, type, fn, capture: capture(o) });
        return add.call(this, type, fn, o);
      };
      proto.removeEventListener = function (type, fn, o) {
        const i = find(this, type, fn, o);
        if (i >= 0) live.splice(i, 1);
        return remove.call(this, type, fn, o);
      };
      window.__listening = () => live.length;
    };
    const listening = (page) => page.evaluate(() => window.__listening());
    const openDb = async (page) => {
      await page.locator('#ovChangeDb').click();
      await dialogOpen(page);
      await page.waitForFunction(() => document.getElementById('dlg-dbver').value === '11.4.5');
      await page.locator('#dlg-dbver').focus();
      await page.locator('#dlg-dblist').waitFor({ state: 'visible' });
    };
    const closed = async (page, list, dialog) => {
      await page.locator(list).waitFor({ state: 'hidden' });
      if (await page.locator(dialog).isVisible()) await page.locator(dialog === '#dialog' ? '#dlg-cancel' : '#cancelCreate').click();
      await page.locator(dialog).waitFor({ state: 'hidden' });
    };
    // Every way the database dialog's list closes: a choice, Escape, a click outside it, and the
    // dialog closed under it (a dispatched click, so the field keeps the focus meanwhile).
    const dismissals = [
      ['a choice', (page) => page.locator('#dlg-dblist .combo-row').first().dispatchEvent('mousedown')],
      ['Escape', (page) => page.locator('#dlg-dbver').press('Escape')],
      ['a click outside', (page) => page.locator('#dlg-title').click()],
      ['the dialog closed under it', (page) => page.locator('#dlg-x').dispatchEvent('click')],
    ];
    const cycles = [
      ...dismissals.map(([how, dismiss]) => ['database list, ' + how, async (page) => {
        await openDb(page);
        await dismiss(page);
        await closed(page, '#dlg-dblist', '#dialog');
      }]),
      ['PHP picker, cancelled', async (page) => {
        await page.locator('#ovChangePhp').click();
        await dialogOpen(page);
        await page.locator('#dlg-cancel').click();
        await page.locator('#dialog').waitFor({ state: 'hidden' });
      }],
      ['PHP picker, a choice', async (page) => {
        await page.locator('#ovChangePhp').click();
        await page.locator('#dlg-list .combo-row', { hasText: '8.3.30' }).click();
        await page.locator('#dialog').waitFor({ state: 'hidden' });
      }],
      ['create dialog PHP list, dialog closed', async (page) => {
        await openCreate(page);
        await page.locator('#f-php').focus();
        await page.locator('#f-php-list').waitFor({ state: 'visible' });
        await page.locator('#closeCreate').dispatchEvent('click');
        await closed(page, '#f-php-list', '#createModal');
      }],
    ];
    const scripts = { list_db_engines: { ok: engines }, list_db_versions: { ok: ['11.8.2', '11.4.5', '10.11.10'] } };
    await withPage({ sites: [alpha({ phpVersion: '8.3.30' })], php: PHP, access: okAccess('alpha.local'), init, scripts }, async ({ page }) => {
      await page.locator('.site-row').click();
      const before = await listening(page);

      // An open list still follows its field when the window changes size.
      await openDb(page);
      const listTop = () => page.evaluate(() => document.getElementById('dlg-dblist').getBoundingClientRect().top);
      const first = await listTop();
      await page.setViewportSize({ width: 1100, height: 620 });
      await page.waitForFunction((top) => document.getElementById('dlg-dblist').getBoundingClientRect().top !== top, first);
      const field = await page.locator('#dlg-dbver').boundingBox();
      assert.equal(await listTop(), field.y + field.height + 4);
      await page.locator('#dlg-dbver').press('Escape');
      await closed(page, '#dlg-dblist', '#dialog');

      for (const [name, cycle] of cycles) {
        for (let i = 0; i < 4; ++i) await cycle(page);
        assert.equal(await listening(page), before, name);
      }
    });
  });
});
