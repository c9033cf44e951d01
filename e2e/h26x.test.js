// The H.26x page in chromium against the real programs: a remote device
// (tavmir -host-only, encoding through ffmpeg) on a private Xvfb showing the
// X test client's pattern, and two apps (tavmir -no-window) that ask for
// H.264 and HEVC. Debian's chromium decodes H.264 but not HEVC.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  assertSameOrigin, closePage, colourClose, elementPixels, openPage, screenshot, startBrowser, until,
} from './lib/browser.js';
import { connectThrough, patternMismatches, patternPoints, startDevice, startXClient } from './lib/devices.js';
import { startRelay, startXvfb } from './lib/programs.js';

let relay;
let xvfb;
let xc;
let remote;
let app264;
let appHevc;
let browser;

before(async () => {
  relay = await startRelay();
  xvfb = await startXvfb({ screen: '1280x720x24' });
  xc = await startXClient(xvfb.display);
  [remote, app264, appHevc] = await Promise.all([
    startDevice({ relay, name: 'h26x-remote', mode: 'host', display: xvfb.display }),
    startDevice({ relay, name: 'app-h264', args: ['-codec', 'h264'] }),
    startDevice({ relay, name: 'app-hevc', args: ['-codec', 'hevc'] }),
  ]);
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  for (const p of [app264, appHevc, remote, xc, xvfb, relay]) await p?.stop().catch(() => {});
});

// The page's fetch of "/h26x" passes through a reader that can put one
// broken access unit between two real ones (window.tavmirBreakNext = true)
// and counts the decoders the page makes; decoder warnings are kept.
function instrument() {
  window.tavmirDecoders = 0;
  window.tavmirUnits = 0;
  window.tavmirWarnings = [];
  const warn = console.warn.bind(console);
  console.warn = (...args) => {
    window.tavmirWarnings.push(args.join(' '));
    warn(...args);
  };
  if (typeof VideoDecoder !== 'undefined') {
    const Real = VideoDecoder;
    window.VideoDecoder = class extends Real {
      constructor(init) {
        super(init);
        window.tavmirDecoders++;
      }
    };
  }
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const res = await realFetch(input, init);
    if (String(input) !== '/h26x' || !res.ok) return res;
    const reader = res.body.getReader();
    let pending = new Uint8Array(0);
    const body = new ReadableStream({
      // Each pull passes at least one whole record on (a pull that passes
      // nothing would not be called again).
      async pull(controller) {
        for (let passed = 0; passed === 0;) {
          const { value, done } = await reader.read();
          if (done) {
            controller.close();
            return;
          }
          const all = new Uint8Array(pending.length + value.length);
          all.set(pending);
          all.set(value, pending.length);
          let at = 0;
          while (all.length - at >= 5) {
            const len = ((all[at] << 24) >>> 0) + (all[at + 1] << 16) + (all[at + 2] << 8) + all[at + 3];
            if (all.length - at < 5 + len) break;
            controller.enqueue(all.slice(at, at + 5 + len));
            window.tavmirUnits++;
            passed++;
            at += 5 + len;
            if (window.tavmirBreakNext) {
              window.tavmirBreakNext = false;
              controller.enqueue(window.tavmirBrokenRecord());
            }
          }
          pending = all.slice(at);
        }
      },
      cancel(reason) {
        return reader.cancel(reason);
      },
    });
    return new Response(body, { status: res.status, headers: res.headers });
  };
}

// A coded slice of garbage, sent as a delta unit: the decoder fails on it.
function brokenRecord() {
  const unit = [0, 0, 0, 1, 0x41, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
  return new Uint8Array([0, 0, 0, unit.length, 0, ...unit]);
}

let page;

const shown = (p) => p.waitForFunction(() => !document.getElementById('screenWrap').classList.contains('waiting'),
  null, { timeout: 30000 });

// showsColour waits until the canvas centre shows rgb.
async function showsColour(p, rgb, name) {
  let seen = null;
  await until(async () => {
    [seen] = await elementPixels(p, p.locator('#screen'), [[0.5, 0.5]], name);
    return colourClose(seen, rgb);
  }, { timeoutMs: 20000, describe: () => `centre shows ${seen}, wanted ${rgb}` });
}

test('an H.264 session shows the remote screen on the canvas and follows a change', async () => {
  page = await openPage(browser.context);
  await page.addInitScript(instrument);
  await connectThrough(page, app264, remote);
  await app264.program.waitFor(/streaming h264 to the browser/, 15000);
  assert.equal(await page.title(), 'Tavmir — h26x-remote');
  assert.equal(await page.locator('#screen').evaluate((e) => e.tagName), 'CANVAS');
  await shown(page);
  assert.deepEqual(await page.locator('#screen').evaluate((e) => [e.width, e.height]), [xc.width, xc.height]);
  let bad = [];
  await until(async () => {
    bad = patternMismatches(xc, await elementPixels(page, page.locator('#screen'), patternPoints(xc), 'h26x-canvas'));
    return bad.length === 0;
  }, { timeoutMs: 20000, describe: () => bad.join('; ') });
  await screenshot(page, 'h26x-viewer');

  const orange = [255, 128, 0];
  await xc.fill(xc.width / 2 - 150, xc.height / 2 - 150, 300, 300, orange);
  await showsColour(page, orange, 'h26x-canvas-changed');
});

test('after a broken unit the page makes a new decoder and resumes at the next key unit', async () => {
  const before = await page.evaluate((make) => {
    window.tavmirBrokenRecord = new Function(`return (${make})()`);
    window.tavmirBreakNext = true;
    return window.tavmirDecoders;
  }, brokenRecord.toString());
  await page.waitForFunction(() => window.tavmirWarnings.some((w) => w.startsWith('video decoder error')), null,
    { timeout: 20000 });
  await page.waitForFunction((n) => window.tavmirDecoders > n, before, { timeout: 20000 });
  // The new decoder shows what the remote screen shows now.
  const teal = [0, 160, 160];
  await xc.fill(xc.width / 2 - 150, xc.height / 2 - 150, 300, 300, teal);
  await showsColour(page, teal, 'h26x-canvas-resumed');
  await screenshot(page, 'h26x-resumed');
  assertSameOrigin(page, app264.origin);
  await closePage(page, 'h26x-final');
});

test('an HEVC session in a browser without HEVC says the stream is unavailable', async () => {
  const hevc = await openPage(browser.context);
  await connectThrough(hevc, appHevc, remote);
  await appHevc.program.waitFor(/streaming hevc to the browser/, 15000);
  const supported = await hevc.evaluate(
    () => VideoDecoder.isConfigSupported({ codec: 'hev1.1.6.L153.B0' }).then((r) => r.supported));
  assert.equal(supported, false, 'this chromium decodes HEVC: the case below cannot happen');
  await hevc.waitForFunction(() => document.getElementById('hint').textContent === 'Поток недоступен', null,
    { timeout: 30000 });
  assert.ok(await hevc.locator('#hint').evaluate((e) => e.classList.contains('error')));
  assert.equal(await hevc.locator('#screenWrap').evaluate((e) => e.classList.contains('waiting')), false);
  // Over the picture, so that nobody takes the black canvas for a frozen screen.
  assert.ok(await hevc.locator('#notice').isVisible());
  assert.match(await hevc.textContent('#notice'), /^Поток недоступенЭтот браузер не декодирует видео в формате H\.265\/HEVC/);
  assertSameOrigin(hevc, appHevc.origin);
  await closePage(hevc, 'h26x-hevc-unavailable');
});
