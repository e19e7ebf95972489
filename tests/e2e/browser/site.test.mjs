// The site in a real browser (chromium through playwright-core) over the
// demo content: pictures load, htmx turns links into background requests
// that swap only the main element, the language links and the back button
// work, and the page works without the script CDN (which this machine
// cannot reach). Screenshots go to tests/e2e/artifacts/.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchChromium, startSite } from './servers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.resolve(here, '..', 'artifacts');
const require = createRequire(import.meta.url);

// The demo tree's pages (scripts/demo-content), German and English titles.
const pages = {
  mountains: ['Berge im Morgengrauen', 'Mountains at Dawn'],
  coast: ['An der Küste', 'Along the Coast'],
  forest: ['Ein Waldspaziergang', 'A Walk in the Forest'],
  'city-lights': ['Lichter der Stadt', 'City Lights'],
  aurora: ['Nordlichter', 'Northern Lights'],
};

const preloadPath = '/npm/htmx-ext-preload@2.1.2';

let site;
let browser;

before(async () => {
  site = await startSite();
  browser = await launchChromium();
  await fs.mkdir(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (site) {
    const log = site.log();
    await site.stop();
    for (const secret of site.secrets) {
      assert.ok(!log.includes(secret), 'a store password appears in the site log');
    }
  }
});

function isSite(url) {
  const u = new URL(url);
  return u.hostname === '127.0.0.1' && Number(u.port) === site.port;
}

// A fresh browser context (German-speaking browser, so that the site's
// unprefixed links lead to /de/...) whose requests stay on loopback: the
// script CDN is unreachable (aborted) unless `preload` is given, in which
// case the extension is served from the locally installed package.
async function open({ preload = null } = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    locale: 'de-DE',
  });
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (isSite(url)) {
      if (preload?.dropIntegrity && route.request().resourceType() === 'document') {
        const response = await route.fetch();
        const body = (await response.text()).replace(/ integrity="[^"]*"/, '');
        return route.fulfill({ response, body });
      }
      return route.continue();
    }
    if (preload && new URL(url).pathname === preloadPath) {
      return route.fulfill({
        status: 200,
        contentType: 'text/javascript; charset=utf-8',
        headers: { 'Access-Control-Allow-Origin': '*' },
        body: preload.script,
      });
    }
    return route.abort('internetdisconnected');
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  return { context, page, errors };
}

async function allPicturesLoaded(page) {
  await page.waitForFunction(
    () => {
      const imgs = [...document.querySelectorAll('main img')];
      return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    },
    null,
    { timeout: 120000 },
  );
}

describe('site in chromium', () => {
  test('home page: every tile picture loads, htmx runs without the CDN', async () => {
    const { context, page, errors } = await open();
    try {
      const failedOutside = [];
      page.on('requestfailed', (r) => {
        if (!isSite(r.url())) failedOutside.push(r.url());
      });
      const response = await page.goto(`${site.origin}/de/`, { waitUntil: 'load' });
      assert.equal(response.status(), 200);
      assert.equal(await page.title(), 'hello');
      assert.equal(await page.getAttribute('html', 'lang'), 'de');

      const titles = await page.locator('main h2').allTextContents();
      assert.deepEqual([...titles].sort(), Object.values(pages).map((t) => t[0]).sort());
      const hrefs = await page.locator('main a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
      assert.deepEqual([...hrefs].sort(), Object.keys(pages).map((p) => `/${p}`).sort());

      await allPicturesLoaded(page);
      const pictures = await page.locator('main img').evaluateAll((imgs) =>
        imgs.map((i) => ({ src: i.currentSrc, width: i.naturalWidth, height: i.naturalHeight })),
      );
      assert.equal(pictures.length, 5);
      for (const p of pictures) {
        assert.match(p.src, /\/images\/[A-Za-z0-9_-]+\?w=\d+$/);
        assert.ok(p.width > 0 && p.height > 0, JSON.stringify(p));
      }

      assert.equal(await page.evaluate(() => window.htmx?.version), '2.0.8');
      // The only failed request is the unreachable CDN's extension script.
      assert.ok(failedOutside.every((u) => new URL(u).pathname === preloadPath), failedOutside.join('\n'));
      assert.deepEqual(errors, []);

      await page.screenshot({ path: path.join(artifacts, 'home-de.png'), fullPage: true });
    } finally {
      await context.close();
    }
  });

  test('a tile click swaps only the main element; language link and back button work', async () => {
    const { context, page, errors } = await open();
    try {
      await page.goto(`${site.origin}/de/`, { waitUntil: 'load' });
      await page.evaluate(() => {
        window.__kept = 'yes';
        document.querySelector('header').dataset.kept = 'yes';
      });

      const background = page.waitForRequest(
        (r) => isSite(r.url()) && new URL(r.url()).pathname === '/mountains' && r.headers()['hx-request'] === 'true',
      );
      await page.locator('main a[href="/mountains"]').click();
      await background;
      await page.waitForFunction(() => location.pathname === '/de/mountains' || location.pathname === '/mountains');
      await page.waitForFunction(() => document.querySelector('main')?.textContent.includes('This is my page Title'));
      assert.equal(await page.evaluate(() => window.__kept), 'yes', 'the document was replaced');
      assert.equal(await page.evaluate(() => document.querySelector('header').dataset.kept), 'yes');
      assert.equal(await page.locator('header').count(), 1);
      assert.equal(await page.locator('main main, main header, main head').count(), 0);
      assert.equal(await page.title(), 'hello');
      await page.screenshot({ path: path.join(artifacts, 'page-de.png') });

      // The header's language links belong to the page that was loaded (/de/).
      const english = page.locator('header nav a[hreflang="en"]');
      assert.equal(await english.getAttribute('href'), '/en');
      await english.click();
      await page.waitForFunction(() => location.pathname.replace(/\/$/, '') === '/en');
      await page.waitForFunction(() => document.querySelector('main')?.textContent.includes('Mountains at Dawn'));
      assert.equal(await page.evaluate(() => window.__kept), 'yes');

      await page.goBack();
      await page.waitForFunction(() => location.pathname.endsWith('/mountains'));
      await page.waitForFunction(() => document.querySelector('main')?.textContent.includes('This is my page Title'));
      await page.goBack();
      await page.waitForFunction(() => location.pathname === '/de/');
      await page.waitForFunction(() => document.querySelector('main')?.textContent.includes('Berge im Morgengrauen'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a full page view in English names both languages', async () => {
    const { context, page } = await open();
    try {
      const response = await page.goto(`${site.origin}/en/coast`, { waitUntil: 'load' });
      assert.equal(response.status(), 200);
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      const links = await page.locator('header nav a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
      assert.deepEqual([...links].sort(), ['/de/coast', '/en/coast']);
      assert.equal(await page.locator('header a.text-2xl').getAttribute('href'), '/en');
      // The stylesheet and its fonts came from the site.
      const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.match(font, /Outfit/);
    } finally {
      await context.close();
    }
  });

  test('hovering a tile link preloads its page when the preload extension loads', async (t) => {
    let script;
    try {
      script = await fs.readFile(require.resolve('htmx-ext-preload/preload.js'), 'utf8');
    } catch {
      t.skip('htmx-ext-preload is not installed (npm ci in tests/e2e)');
      return;
    }
    // The page pins the CDN's file by its digest; the package's own file
    // differs from it (the CDN minifies), so the browser would refuse it.
    // Then the test drops the integrity attribute to exercise the markup's
    // preload attributes with the real extension.
    const { context: probe, page: probePage } = await open();
    await probePage.goto(`${site.origin}/de/`);
    const integrity = await probePage.getAttribute('script[integrity]', 'integrity');
    await probe.close();
    const digest = 'sha384-' + crypto.createHash('sha384').update(script).digest('base64');
    const dropIntegrity = integrity !== digest;
    if (dropIntegrity) t.diagnostic('integrity attribute dropped: the local extension file is not the CDN file');

    const { context, page, errors } = await open({ preload: { script, dropIntegrity } });
    try {
      await page.goto(`${site.origin}/de/`, { waitUntil: 'load' });
      const preloaded = page.waitForRequest(
        (r) => isSite(r.url()) && new URL(r.url()).pathname === '/coast' && r.headers()['hx-preloaded'] === 'true',
        { timeout: 10000 },
      );
      await page.locator('main a[href="/coast"]').hover();
      const request = await preloaded;
      assert.equal(request.headers()['hx-request'], 'true');
      // Preloading does not navigate.
      assert.equal(new URL(page.url()).pathname, '/de/');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the site survived every request', () => {
    assert.ok(site.running(), `the site ended; its log:\n${site.log()}`);
  });
});
