// The markdown view in chromium (PAGE_CONTENT=markdown) over the demo
// content: the page's own text and table, its cover as the tile, the
// picture inside the text loaded as a rendition of the site with its size
// reserved, a missing page answered 404 in the frame, and no request that
// leaves the machine (with a build that has no script CDN; with one, the
// extension script from the CDN is the only request elsewhere, and it is
// aborted). Screenshots go to tests/e2e/artifacts/.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import { launchChromium, startSite } from './servers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.resolve(here, '..', 'artifacts');

let site;
let browser;

before(async () => {
  site = await startSite({ env: { PAGE_CONTENT: 'markdown' } });
  browser = await launchChromium();
  await fs.mkdir(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  await site?.stop();
});

function isSite(url) {
  const u = new URL(url);
  return u.hostname === '127.0.0.1' && Number(u.port) === site.port;
}

// The content-store path an image identifier stands for.
function pathOfUID(uid) {
  return zlib.inflateRawSync(Buffer.from(uid, 'base64url')).toString('utf8');
}

// A German-speaking browser whose requests elsewhere are recorded and
// aborted.
async function open() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  const elsewhere = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (isSite(url)) return route.continue();
    elsewhere.push(url);
    return route.abort('internetdisconnected');
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  // A script refused for its integrity value shows up here.
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  return { context, page, elsewhere, errors };
}

describe('markdown view in chromium', () => {
  test('a page shows its text, its cover and its picture as a rendition', async () => {
    const { context, page, elsewhere, errors } = await open();
    try {
      const renditions = [];
      page.on('response', (r) => {
        if (isSite(r.url()) && /^\/(de\/|en\/)?images\//.test(new URL(r.url()).pathname)) {
          renditions.push({ url: r.url(), status: r.status(), type: r.headers()['content-type'] });
        }
      });
      const response = await page.goto(`${site.origin}/de/coast`, { waitUntil: 'load' });
      assert.equal(response.status(), 200);
      const siteName = await page.locator('header a.text-2xl').textContent();
      assert.equal(await page.title(), `An der Küste – ${siteName}`);

      // The text as written, not the placeholder.
      const text = await page.locator('main section').textContent();
      assert.match(text, /Notizen und Bilder zu An der Küste/);
      assert.doesNotMatch(text, /LOL|Lorem ipsum/);
      assert.equal(await page.locator('main section strong').first().textContent(), 'An der Küste');
      assert.deepEqual(await page.locator('main section th').allTextContents(), ['was', 'wo']);
      assert.equal(await page.locator('main section li').count(), 3);

      // The tile shows the page's own cover.
      const cover = await page.locator('main > div img').first().getAttribute('src');
      assert.equal(pathOfUID(cover.replace(/^\/images\//, '')), '/coast/cover.jpg');

      // The picture inside the text: a rendition of pictures/detail.jpg,
      // its size reserved before it loads.
      const picture = page.locator('main section img');
      assert.equal(await picture.count(), 1);
      assert.equal(await picture.getAttribute('alt'), 'Ein genauerer Blick: An der Küste');
      assert.equal(await picture.getAttribute('width'), '1600');
      assert.equal(await picture.getAttribute('height'), '1000');
      assert.equal(await picture.getAttribute('loading'), 'lazy');
      await picture.scrollIntoViewIfNeeded();
      await page.waitForFunction(
        () => {
          const i = document.querySelector('main section img');
          return i && i.complete && i.naturalWidth > 0;
        },
        null,
        { timeout: 120000 },
      );
      const loaded = await picture.evaluate((i) => ({ src: i.currentSrc, w: i.naturalWidth, h: i.naturalHeight }));
      const src = new URL(loaded.src);
      assert.ok(isSite(loaded.src), loaded.src);
      assert.match(src.pathname, /^\/(de\/)?images\/[A-Za-z0-9_-]+$/);
      assert.match(src.search, /^\?w=\d+$/);
      assert.equal(pathOfUID(src.pathname.split('/').pop()), '/coast/pictures/detail.jpg');
      // A rendition keeps the picture's proportions (1600 x 1000).
      assert.ok(Math.abs(loaded.w / loaded.h - 1.6) < 0.02, JSON.stringify(loaded));
      // The address in the markup is redirected to the language's; the
      // final answer is the JPEG.
      const uid = src.pathname.split('/').pop();
      const detail = renditions.find((r) => r.status === 200 && r.url.endsWith(`/images/${uid}${src.search}`));
      assert.ok(detail, JSON.stringify(renditions));
      assert.equal(detail.type, 'image/jpeg');

      // Nothing left the machine, unless this build loads the extension
      // from a script CDN: then that script is the only such request.
      const preload = await page.locator('script[integrity]').getAttribute('src');
      if (preload.startsWith('/')) {
        assert.deepEqual(elsewhere, []);
        assert.deepEqual(errors, []);
      } else {
        assert.deepEqual(elsewhere, [preload]);
        // The aborted script is the only error.
        assert.ok(errors.length <= 1, errors.join('\n'));
      }
      await page.screenshot({ path: path.join(artifacts, 'markdown-de.png'), fullPage: true });
    } finally {
      await context.close();
    }
  });

  test('a link from the home page swaps in the page text', async () => {
    const { context, page, elsewhere, errors } = await open();
    try {
      await page.goto(`${site.origin}/de/`, { waitUntil: 'load' });
      await page.locator('main a[href="/forest"]').click();
      await page.waitForFunction(() => document.querySelector('main section')?.textContent.includes('Ein Waldspaziergang'));
      assert.match(await page.title(), /^Ein Waldspaziergang – /);
      assert.equal(await page.locator('header').count(), 1);
      assert.ok(elsewhere.every((u) => new URL(u).pathname.includes('htmx-ext-preload')), elsewhere.join('\n'));
    } finally {
      await context.close();
    }
  });

  test('a missing page answers 404 inside the frame', async () => {
    const { context, page } = await open();
    try {
      const response = await page.goto(`${site.origin}/de/no-such-page`, { waitUntil: 'load' });
      assert.equal(response.status(), 404);
      assert.match(await page.locator('main').textContent(), /Diese Seite gibt es nicht\./);
      assert.equal(await page.locator('header nav a').count(), 2);
    } finally {
      await context.close();
    }
  });

  test('the site survived every request', () => {
    assert.ok(site.running(), `the site ended; its log:\n${site.log()}`);
  });
});
