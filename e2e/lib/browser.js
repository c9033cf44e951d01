// Browser harness for the app's page tests: Debian's chromium, headless,
// driven through playwright-core.
//
// Every page opened through openPage records each request it makes and every
// console error or uncaught exception; closePage fails the test when the page
// logged an error and keeps a final screenshot in the output folder
// (TAVMIR_E2E_OUT, else e2e/test-results). Each browser gets a fresh profile
// folder that is removed when it closes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const chromiumPath = process.env.TAVMIR_CHROMIUM || '/usr/bin/chromium';
export const outDir = process.env.TAVMIR_E2E_OUT || path.join(here, '..', 'test-results');

// Flags that keep a test browser quiet, private and off the network.
const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// startBrowser launches headless chromium with a fresh profile and returns a
// persistent context; close() ends the browser and removes the profile.
export async function startBrowser({ viewport = { width: 1280, height: 800 } } = {}) {
  if (!fs.existsSync(chromiumPath)) {
    throw new Error(`e2e: chromium not found at ${chromiumPath} (scripts/install-deps installs it)`);
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tavmir-e2e-profile-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: chromiumArgs,
      viewport,
      locale: 'ru-RU',
      acceptDownloads: true,
    });
  } catch (err) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Chromium reports every answer with an error status as a console error of
// its own; for the app's routes such answers are often what a test expects.
const httpErrorText = 'Failed to load resource: the server responded with a status of';

// openPage opens a new tab in context that records what the page does:
//   page.requests   every request URL, in order
//   page.errors     console errors and uncaught exceptions, as text
// An error status is an error too, unless the request's path matches one of
// allowHttpErrors (regular expressions), for routes the test makes fail.
export async function openPage(context, { viewport, allowHttpErrors = [] } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  page.requests = [];
  page.errors = [];
  page.on('request', (req) => page.requests.push(req.url()));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (text.startsWith(httpErrorText)) {
      const url = msg.location().url || '';
      const where = url ? new URL(url).pathname : '';
      if (where && allowHttpErrors.some((re) => re.test(where))) return;
      page.errors.push(`console: ${text} (${url})`);
      return;
    }
    page.errors.push(`console: ${text}`);
  });
  page.on('pageerror', (err) => page.errors.push(`exception: ${err.message}`));
  return page;
}

// screenshot keeps a PNG of the page in the output folder and returns its
// path. name is made safe for a file name.
export async function screenshot(page, name) {
  fs.mkdirSync(outDir, { recursive: true });
  const file = path.join(outDir, `${name.replace(/[^A-Za-z0-9._-]+/g, '_')}.png`);
  // Transitions jump to their end: the picture shows the state reached.
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// closePage takes a last screenshot, closes the tab and fails when the page
// logged an error.
export async function closePage(page, name) {
  try {
    if (!page.isClosed()) await screenshot(page, name);
  } finally {
    if (!page.isClosed()) await page.close();
  }
  assert.deepEqual(page.errors, [], `page ${name} logged errors`);
}

// assertSameOrigin fails when the page asked for anything outside origin
// (data: and blob: URLs made by the page itself are its own).
export function assertSameOrigin(page, origin) {
  const foreign = page.requests.filter(
    (u) => !u.startsWith('data:') && !u.startsWith('blob:') && new URL(u).origin !== origin,
  );
  assert.deepEqual(foreign, [], 'requests outside the app origin');
}

// elementPixels keeps a screenshot of the element as <name>.png in the
// output folder and returns the colours ([r, g, b]) of that screenshot at
// points, each given as [fx, fy], fractions of the element's width and
// height. The PNG is decoded by chromium itself, inside page (no request).
export async function elementPixels(page, locator, points, name) {
  fs.mkdirSync(outDir, { recursive: true });
  const file = path.join(outDir, `${name.replace(/[^A-Za-z0-9._-]+/g, '_')}.png`);
  const png = await locator.screenshot({ path: file });
  return page.evaluate(async ({ b64, points }) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bmp.width, bmp.height);
    const g = canvas.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const at = (f, size) => Math.min(size - 1, Math.max(0, Math.floor(f * size)));
    return points.map(([fx, fy]) => Array.from(g.getImageData(at(fx, bmp.width), at(fy, bmp.height), 1, 1).data.slice(0, 3)));
  }, { b64: png.toString('base64'), points });
}

// colourClose reports whether two [r, g, b] colours differ by at most tol
// in every channel (lossy pictures shift colours a little).
export function colourClose(a, b, tol = 48) {
  return a.every((v, i) => Math.abs(v - b[i]) <= tol);
}

// until polls check (async, returning a truthy value when done) until it
// succeeds and returns that value; after timeoutMs it fails with the text
// of describe(), which explains the last state seen.
export async function until(check, { timeoutMs = 15000, intervalMs = 100, describe = () => '' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`condition not met within ${timeoutMs} ms: ${describe()}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
