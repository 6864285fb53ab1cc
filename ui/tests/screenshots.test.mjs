// Screenshots of the main states at the window's first and smallest size, saved in the build
// folder for a person to look at. The site list comes from the real list_sites over a store
// that the host fills, so the records are the engine's own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, SIZES, screenshot, okAccess, badAccess } from './harness.mjs';

test('screenshots of the main states', async (t) => {
  const { control, withPage } = await suite(t);
  const saved = [];
  const sizeName = (s) => `${s.width}x${s.height}`;

  for (const size of Object.values(SIZES)) {
    await withPage({ size }, async ({ page }) => {
      await page.locator('#emptyState').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#siteList').textContent(), 'No sites yet.Click New to create one.');
      saved.push(await screenshot(page, `empty-${sizeName(size)}`));
    });
  }

  const stored = [];
  stored.push(await control.storeSite({ name: 'acme-shop', domain: 'acme-shop.local', status: 'running', wpVersion: '6.8.2', phpVersion: '8.3.30' }));
  stored.push(await control.storeSite({ name: 'client-portal-staging-with-a-rather-long-name', domain: 'client-portal-staging-with-a-rather-long-name.test', status: 'stopped', wpVersion: '6.7.2', phpVersion: '8.2.28', https: true }));
  stored.push(await control.storeSite({ name: 'my-blog', domain: 'my-blog.local', status: 'stopped', phpVersion: '8.4.20', dbEngine: 'mysql', dbVersion: '8.4.3' }));
  const running = stored[0];

  for (const size of Object.values(SIZES)) {
    await withPage({ size, access: okAccess(running.domain) }, async ({ page, control }) => {
      await page.locator('.site-row', { hasText: 'acme-shop' }).click();
      await page.locator('#detailView').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#dvPill').textContent(), 'Running');
      assert.equal(await page.locator('#runningCount').textContent(), '1 running · 3 total');
      await control.waitForCalls('site_access');
      saved.push(await screenshot(page, `sites-${sizeName(size)}`));
      // The database pane: what an outside client needs, the login and port included.
      await page.locator('.tab[data-tab="database"]').click();
      assert.equal(await page.locator('#db-port').textContent(), String(running.dbPort));
      saved.push(await screenshot(page, `database-${sizeName(size)}`));
      await page.locator('.tab[data-tab="overview"]').click();

      await page.locator('#addBtn2').click();
      await page.locator('#createModal').waitFor({ state: 'visible' });
      await page.locator('#f-name').fill('Client Demo');
      saved.push(await screenshot(page, `create-${sizeName(size)}`));
      await page.locator('#cancelCreate').click();

      // The version picker and the More menu, for a look at the dialogs' shapes.
      await page.locator('#ovChangePhp').click();
      await page.locator('#dialog').waitFor({ state: 'visible' });
      saved.push(await screenshot(page, `picker-${sizeName(size)}`));
      await page.locator('#dlg-cancel').click();
      await page.locator('#moreBtn').click();
      saved.push(await screenshot(page, `menu-${sizeName(size)}`));
      await page.mouse.click(700, 500);

      await control.progress({ action: 'Downloading', label: 'PHP 8.3.30', percent: 42, done: false });
      await page.locator('#toast.show', { hasText: 'Downloading PHP 8.3.30 42%' }).waitFor();
      await page.waitForTimeout(250);
      saved.push(await screenshot(page, `progress-${sizeName(size)}`));
    });

    await withPage({
      size,
      access: badAccess(running.domain, [
        'acme-shop.local is not in the hosts file yet',
        'The front proxy on port 80 is not running',
      ]),
    }, async ({ page }) => {
      await page.locator('.site-row', { hasText: 'acme-shop' }).click();
      await page.locator('#accessBanner').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#accessTitle').textContent(), 'http://acme-shop.local will not load yet');
      saved.push(await screenshot(page, `banner-${sizeName(size)}`));
    });
  }
  t.diagnostic('screenshots: ' + saved.join(' '));
});
