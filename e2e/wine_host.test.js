// A Windows host seen from a Linux app in chromium: tavmir.exe -host-only
// under wine on the Windows stage's display shows a window of known colours
// (tavmir_desk_tool), and the viewer page of a Linux app (tavmir
// -no-window) connected to it through a relay shows that picture.
//
// Run by scripts/test-win64, which sets TAVMIR_WIN64_EXE, TAVMIR_DESK_TOOL,
// DISPLAY and WINEPREFIX; without them (the ordinary browser run) the test
// is skipped.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { assertSameOrigin, closePage, elementPixels, openPage, screenshot, startBrowser, until } from './lib/browser.js';
import { connectThrough, patternMismatches, startDevice } from './lib/devices.js';
import { removeDir, startProgram, startRelay, tempDir } from './lib/programs.js';

const exe = process.env.TAVMIR_WIN64_EXE || '';
const tool = process.env.TAVMIR_DESK_TOOL || '';
const skip = !exe || !tool ? 'needs the Windows build under wine (run by scripts/test-win64)' : false;
const wineEnv = { WINEDEBUG: '-all' };

let relay;
let host;
let painter;
let app;
let browser;
let data;

// wineHost runs tavmir.exe -host-only under wine and returns what
// connectThrough needs of a device.
async function wineHost() {
  data = tempDir('wine-host');
  const program = startProgram('wine', [exe, '-host-only', '-server', relay.addr, '-pin', relay.pin,
    '-name', 'Windows-стенд', '-data', 'Z:' + path.join(data, 'state')], { name: 'tavmir.exe', env: wineEnv });
  const m = await program.waitFor(/device id: ([0-9 ]{11})/, 60000);
  await program.waitFor(/connection code: (\d+)/, 30000);
  return {
    program,
    groupedId: m[1],
    latestCode() {
      for (let i = program.lines.length - 1; i >= 0; i--) {
        const c = /connection code: (\d+)/.exec(program.lines[i]);
        if (c) return { code: c[1], line: i };
      }
      return null;
    },
  };
}

before(async () => {
  if (skip) return;
  relay = await startRelay();
  painter = startProgram('wine', [tool, 'paint', '200', '150', '300'], { name: 'desk_tool', env: wineEnv });
  await painter.waitFor(/^ready/, 60000);
  host = await wineHost();
  // The app's own display is none: it only views.
  app = await startDevice({ relay, name: 'e2e-app-wine' });
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  for (const p of [app, host?.program, painter, relay]) await p?.stop().catch(() => {});
  if (data) removeDir(data);
});

test('the viewer page shows the wine host\'s screen', { skip }, async () => {
  const page = await openPage(browser.context);
  await connectThrough(page, app, host);
  await host.program.waitFor(/session \S+ encrypted/, 10000);
  await page.waitForFunction(() => (document.getElementById('screen')?.naturalWidth ?? document.getElementById('screen')?.width) > 0, null, { timeout: 30000 });
  const picture = page.locator('#screen');
  const [w, h] = await picture.evaluate((e) => [e.naturalWidth ?? e.width, e.naturalHeight ?? e.height]);
  assert.deepEqual([w, h], [1280, 800], 'the wine display is 1280x800');
  const rects = painter.lines
    .map((l) => /^rect (\d+) (\d+) (\d+) (\d+) ([0-9A-F]{6})/.exec(l))
    .filter(Boolean)
    .map((r) => ({
      x: Number(r[1]), y: Number(r[2]), w: Number(r[3]), h: Number(r[4]),
      rgb: [0, 2, 4].map((i) => parseInt(r[5].slice(i, i + 2), 16)),
    }));
  assert.equal(rects.length, 32);
  const pattern = { rects, width: w, height: h };
  const points = rects.map((r) => [(r.x + r.w / 2) / w, (r.y + r.h / 2) / h]);
  let bad = [];
  await until(async () => {
    bad = patternMismatches(pattern, await elementPixels(page, picture, points, 'wine-host-picture'));
    return bad.length === 0;
  }, { timeoutMs: 20000, describe: () => bad.join('; ') });
  await screenshot(page, 'wine-host-viewer');
  await closePage(page, 'wine-host-viewer-end');
  assertSameOrigin(page, app.origin);
});
