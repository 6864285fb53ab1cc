// The page's layout: what shows before any script runs, the fixed columns at the smallest
// window, ellipses for long texts, and the hidden attribute winning over any class.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, SIZES, siteView, okAccess } from './harness.mjs';

const LONG = 'a-client-site-whose-name-is-far-too-long-for-any-list-column';

test('layout', async (t) => {
  const { withPage } = await suite(t);

  await t.test('without script the empty state shows and no banner', async () => {
    await withPage({ javaScript: false }, async ({ page }) => {
      assert.equal(await page.locator('#emptyState').isVisible(), true);
      assert.equal(await page.locator('#detailView').isVisible(), false);
      assert.equal(await page.locator('#accessBanner').isVisible(), false);
      assert.equal(await page.locator('#createModal').isVisible(), false);
      assert.equal(await page.locator('#dialog').isVisible(), false);
      assert.equal(await page.locator('#ctxMenu').isVisible(), false);
      assert.equal(await page.locator('#runningCount').textContent(), '0 running');
      assert.equal(await page.title(), 'Vornek');
    });
  });

  await t.test('the hidden attribute beats every class that sets a display mode', async () => {
    await withPage({ javaScript: false }, async ({ page }) => {
      const displays = await page.evaluate(() => {
        const banner = document.getElementById('accessBanner');
        const out = { banner: getComputedStyle(banner).display };
        banner.classList.add('ok');
        out.bannerOk = getComputedStyle(banner).display;
        banner.hidden = false;
        out.shown = getComputedStyle(banner).display;
        out.others = Array.from(document.querySelectorAll('[hidden]'))
          .filter((el) => getComputedStyle(el).display !== 'none').map((el) => el.id);
        return out;
      });
      assert.deepEqual(displays, { banner: 'none', bannerOk: 'none', shown: 'flex', others: [] });
    });
  });

  await t.test('at the minimum size the columns keep their widths and long texts end in an ellipsis', async () => {
    const site = siteView({ id: 1, name: LONG, domain: LONG + '.local', status: 'running' });
    await withPage({ size: SIZES.minimum, sites: [site, siteView({ id: 2, name: 'short' })], access: okAccess(site.domain) }, async ({ page }) => {
      await page.locator('.site-row').first().click();
      const box = async (sel) => (await page.locator(sel).boundingBox());
      assert.equal((await box('.sidebar')).width, 60);
      assert.equal((await box('.sites')).width, 248);
      assert.equal((await box('.detail')).width, SIZES.minimum.width - 60 - 248);
      const cut = await page.evaluate(() => ['.site-row .site-name', '.site-row .site-domain', '#dvName', '#dvDomain'].map((sel) => {
        const el = document.querySelector(sel);
        return [sel, getComputedStyle(el).textOverflow, el.scrollWidth > el.clientWidth];
      }));
      for (const [sel, overflow, overflowing] of cut) {
        assert.equal(overflow, 'ellipsis', sel);
        assert.equal(overflowing, true, sel + ' should be cut');
      }
      // Nothing scrolls sideways: the page is exactly the window.
      const scroll = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
      assert.deepEqual(scroll, [SIZES.minimum.width, SIZES.minimum.height]);
    });
  });

  await t.test('a long message wraps inside the toast instead of losing its end', async () => {
    const path = '/home/ada-lovelace/Documents/client-work/archives/2026/client-portal-staging-with-a-rather-long-name.zip';
    await withPage({ size: SIZES.minimum, sites: [] }, async ({ page, control }) => {
      await control.progress({ action: 'Packing', label: path, done: false });
      await page.locator('#toast.show', { hasText: 'Packing' }).waitFor();
      await page.waitForTimeout(250);
      const fit = await page.evaluate(() => {
        const toast = document.getElementById('toast').getBoundingClientRect();
        const text = document.getElementById('toastText');
        return { inside: toast.left >= 0 && toast.right <= window.innerWidth && toast.bottom <= window.innerHeight,
          narrow: toast.width <= window.innerWidth * 0.8 + 0.5, whole: text.scrollWidth <= text.clientWidth };
      });
      assert.deepEqual(fit, { inside: true, narrow: true, whole: true });
      assert.equal(await page.locator('#toastText').textContent(), 'Packing ' + path + '…');
    });
  });

  await t.test('the create dialog fits the smallest window without scrolling', async () => {
    await withPage({ size: SIZES.minimum, sites: [] }, async ({ page }) => {
      await page.locator('#emptyCreate').click();
      await page.locator('#createModal').waitFor({ state: 'visible' });
      const fits = await page.evaluate(() => {
        const body = document.querySelector('#createModal .modal-body');
        const box = document.querySelector('#createModal .modal').getBoundingClientRect();
        return { scrolls: body.scrollHeight > body.clientHeight, top: box.top >= 0, bottom: box.bottom <= window.innerHeight };
      });
      assert.deepEqual(fits, { scrolls: false, top: true, bottom: true });
    });
  });
});
