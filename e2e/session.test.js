// A person's session, in chromium, against the real programs: the app
// (tavmir -no-window) whose pages the browser drives, a remote device
// (tavmir -host-only) on a private Xvfb where the X test client shows its
// pattern and reports the input it gets, and a relay between them.
//
// The tests run in order and build on each other: the app page and the
// device book first (before a session exists), then a refused and an
// accepted connection, then what the tile viewer page does with it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  assertSameOrigin, closePage, colourClose, elementPixels, openPage, screenshot, startBrowser, until,
} from './lib/browser.js';
import { patternMismatches, patternPoints, startDevice, startXClient } from './lib/devices.js';
import { removeDir, startRelay, startXvfb, tempDir } from './lib/programs.js';

// Markup characters and quotes in the name: the page must show them as text.
const remoteName = 'Стенд "Б" <e2e> & co';
let relay;
let xvfb;
let xc;
let remote;
let app;
let browser;
let page;
const dialogs = [];

before(async () => {
  relay = await startRelay();
  xvfb = await startXvfb();
  xc = await startXClient(xvfb.display);
  [remote, app] = await Promise.all([
    startDevice({ relay, name: remoteName, mode: 'host', display: xvfb.display }),
    startDevice({ relay, name: 'e2e-app' }),
  ]);
  browser = await startBrowser();
  page = await openPage(browser.context, { allowHttpErrors: [/^\/connect$/] });
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
});

after(async () => {
  await browser?.close();
  for (const p of [app, remote, xc, xvfb, relay]) await p?.stop().catch(() => {});
});

// text waits until the element's text is want (or matches it, for a RegExp).
async function waitText(p, selector, want, timeout = 15000) {
  const arg = want instanceof RegExp ? { source: want.source, flags: want.flags } : { text: want };
  try {
    await p.waitForFunction(([sel, w]) => {
      const e = document.querySelector(sel);
      if (!e) return false;
      return w.source !== undefined ? new RegExp(w.source, w.flags).test(e.textContent) : e.textContent === w.text;
    }, [selector, arg], { timeout });
  } catch (err) {
    const now = await p.locator(selector).textContent().catch(() => '(missing)');
    throw new Error(`${selector}: wanted ${want}, shows ${JSON.stringify(now)}`);
  }
}

const rowNames = (p, list) => p.locator(`#${list} .device-name`).allTextContents();

test('the app page shows this device, its code and the online pill', async () => {
  await page.goto(app.entry);
  await waitText(page, '#pillText', 'Готов к подключению');
  await waitText(page, '#myId', app.groupedId);
  await waitText(page, '#myCode', app.latestCode().code);
  await waitText(page, '#profileName', 'e2e-app');
  assert.equal(await page.title(), 'Tavmir — удалённый доступ');
  assert.ok(await page.locator('.sidebar').isVisible());
  assert.equal(await page.locator('#tabbar').isVisible(), false);
  await page.click('.nav-item[data-view="settings"]');
  await waitText(page, '#accessMode', 'по одноразовому коду');
  assert.match(await page.textContent('#fingerprint'), /^[0-9a-f]{64}$/);
  await screenshot(page, 'session-app-settings');
  await page.click('.nav-item[data-view="connect"]');
  await screenshot(page, 'session-app-page');
});

test('the narrow layout has the bottom tab bar and no sidebar', async () => {
  const narrow = await openPage(browser.context, { viewport: { width: 390, height: 844 } });
  await narrow.goto(app.entry);
  await waitText(narrow, '#pillText', 'Готов к подключению');
  await screenshot(narrow, 'session-narrow-app');
  assert.ok(await narrow.locator('#tabbar').isVisible(), 'tab bar shown');
  assert.deepEqual(await narrow.locator('#tabbar .tab').allTextContents(),
    ['Подключение', 'Устройства', 'Избранное', 'Настройки']);
  assert.equal(await narrow.locator('.sidebar').isVisible(), false, 'sidebar hidden');
  // Nothing sticks out sideways.
  assert.ok(await narrow.evaluate(() => document.documentElement.scrollWidth <= 390));
  await narrow.click('#tabbar .tab[data-view="devices"]');
  assert.ok(await narrow.locator('#view-devices').isVisible());
  assert.ok(await narrow.locator('#tabbar .tab[data-view="devices"]').evaluate((e) => e.classList.contains('active')));
  await closePage(narrow, 'session-narrow-devices');
  assertSameOrigin(narrow, app.origin);
});

test('the device book adds, stars, lists under favourites and history, and removes', async () => {
  const book = path.join(app.data, 'state', 'devices.json');
  await page.click('.nav-item[data-view="devices"]');
  await waitText(page, '#devicesList', 'Пусто');

  const add = async (id, alias) => {
    await page.fill('#addId', id);
    await page.fill('#addAlias', alias);
    await page.click('#addForm button[type="submit"]');
    await page.locator('#devicesList .device-row', { hasText: alias }).waitFor();
    assert.equal(await page.inputValue('#addId'), '');
  };
  await add(remote.groupedId, 'Стенд');
  await add('987654321', 'Временный');
  const spare = page.locator('#devicesList .device-row', { hasText: 'Временный' });
  assert.equal(await spare.locator('.device-id').textContent(), '987 654 321');

  await spare.locator('.star').click();
  await page.locator('#devicesList .device-row', { hasText: 'Временный' }).locator('.star.on').waitFor();
  await page.click('.nav-item[data-view="favourites"]');
  assert.deepEqual(await rowNames(page, 'favouritesList'), ['Временный']);
  await page.click('.nav-item[data-view="history"]');
  assert.deepEqual((await rowNames(page, 'historyList')).sort(), ['Временный', 'Стенд']);
  await screenshot(page, 'session-book-history');

  await page.click('.nav-item[data-view="devices"]');
  await page.locator('#devicesList .device-row', { hasText: 'Временный' }).getByText('Удалить').click();
  await until(async () => (await rowNames(page, 'devicesList')).join() === 'Стенд', {
    describe: () => 'the removed entry is still listed',
  });
  await page.click('.nav-item[data-view="favourites"]');
  await waitText(page, '#favouritesList', 'Пусто');
  const saved = JSON.parse(fs.readFileSync(book, 'utf8'));
  assert.deepEqual(saved.map((d) => [d.id, d.alias, d.fav === true]), [[remote.groupedId.replace(/ /g, ''), 'Стенд', false]]);

  // The saved device is one click away on the connect view.
  await page.click('.nav-item[data-view="connect"]');
  assert.deepEqual(await rowNames(page, 'recentList'), ['Стенд']);
  await page.locator('#recentList .device-row').click();
  assert.equal(await page.inputValue('#partnerId'), remote.groupedId);
  assert.ok(await page.locator('#partnerCode').evaluate((e) => e === document.activeElement));
});

test('a wrong code shows the relay\'s refusal and keeps the app page', async () => {
  const real = remote.latestCode().code;
  const wrong = String((Number(real) + 1) % 1000000).padStart(6, '0');
  await page.fill('#partnerId', remote.groupedId);
  await page.fill('#partnerCode', wrong);
  await page.click('#connectBtn');
  await waitText(page, '#connectError', /^Ошибка подключения: .*wrong connection code/);
  await screenshot(page, 'session-wrong-code');
  assert.equal(await page.title(), 'Tavmir — удалённый доступ');
  assert.ok(await page.locator('#connectBtn').isEnabled());
});

test('the right code opens the tile viewer showing the remote screen', async () => {
  await page.fill('#partnerCode', remote.latestCode().code);
  await page.click('#connectBtn');
  await page.waitForFunction(() => document.getElementById('deviceName') !== null, null, { timeout: 30000 });
  assert.equal(await page.title(), `Tavmir — ${remoteName}`);
  assert.equal(await page.textContent('#deviceName'), remoteName);
  assert.match(await page.textContent('header.bar'), /· монитор 0 · Tavmir/);
  await remote.program.waitFor(/session \S+ encrypted/, 10000);

  const picture = page.locator('#screen');
  await page.waitForFunction(() => (document.getElementById('screen').naturalWidth ?? document.getElementById('screen').width) > 0, null, { timeout: 15000 });
  assert.deepEqual(await picture.evaluate((e) => [e.naturalWidth ?? e.width, e.naturalHeight ?? e.height]), [xc.width, xc.height]);
  let bad = [];
  await until(async () => {
    bad = patternMismatches(xc, await elementPixels(page, picture, patternPoints(xc), 'session-picture'));
    return bad.length === 0;
  }, { describe: () => bad.join('; ') });
  // The app recorded the use in the device book.
  const saved = JSON.parse(fs.readFileSync(path.join(app.data, 'state', 'devices.json'), 'utf8'));
  assert.ok(saved[0].lastUsed > 0);
  await screenshot(page, 'session-viewer');
});

// canvasDiff compares the viewer page's canvas with a grab of the remote
// screen: the count of differing pixels and the first few.
async function canvasDiff(p, grab) {
  const b64 = await p.evaluate(() => {
    const c = document.getElementById('screen');
    if (!(c instanceof HTMLCanvasElement) || c.width === 0) return '';
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const rgb = new Uint8Array(c.width * c.height * 3);
    for (let i = 0, o = 0; i < d.length; i += 4, o += 3) {
      rgb[o] = d[i]; rgb[o + 1] = d[i + 1]; rgb[o + 2] = d[i + 2];
    }
    let s = '';
    for (let i = 0; i < rgb.length; i += 0x8000) s += String.fromCharCode(...rgb.subarray(i, i + 0x8000));
    return [c.width, c.height, btoa(s)].join(' ');
  });
  if (!b64) return { count: -1, first: ['no canvas picture'] };
  const [w, h, data] = b64.split(' ');
  if (Number(w) !== grab.width || Number(h) !== grab.height) {
    return { count: -1, first: [`canvas ${w}x${h}, screen ${grab.width}x${grab.height}`] };
  }
  const got = Buffer.from(data, 'base64');
  let count = 0;
  const first = [];
  for (let i = 0; i < got.length; i += 3) {
    if (got[i] !== grab.rgb[i] || got[i + 1] !== grab.rgb[i + 1] || got[i + 2] !== grab.rgb[i + 2]) {
      count++;
      if (first.length < 3) {
        const px = i / 3;
        first.push(`(${px % grab.width},${Math.floor(px / grab.width)}) ${got.subarray(i, i + 3).toString('hex')} ` +
          `vs ${grab.rgb.subarray(i, i + 3).toString('hex')}`);
      }
    }
  }
  return { count, first };
}

// waitExact waits until the canvas equals the screen byte for byte.
async function waitExact(p, what) {
  let diff = { count: -1, first: [] };
  await until(async () => {
    diff = await canvasDiff(p, await xc.grab());
    return diff.count === 0;
  }, { timeoutMs: 20000, intervalMs: 300, describe: () => `${what}: ${diff.count} pixels differ, ${diff.first.join('; ')}` });
}

test('the canvas equals the remote screen byte for byte, also after a scroll and a window drag', async () => {
  assert.equal(await page.evaluate(() => document.getElementById('screen').tagName), 'CANVAS');
  await waitExact(page, 'the first picture');
  const title = `tavmir-e2e-scroll-${process.pid}`;
  const term = spawn('xterm', ['-display', xvfb.display, '-T', title, '-geometry', '90x30+200+150', '-e', 'sh', '-c',
    'for i in $(seq 1 120); do echo "line $i of a terminal that scrolls"; sleep 0.01; done; sleep 600'],
  { stdio: 'ignore' });
  try {
    await new Promise((r) => setTimeout(r, 2500));
    await waitExact(page, 'after the terminal scrolled');
    const found = spawnSync('xdotool', ['search', '--sync', '--name', title],
      { env: { ...process.env, DISPLAY: xvfb.display }, timeout: 10000, encoding: 'utf8' });
    const win = found.stdout.trim().split('\n')[0];
    assert.match(win, /^\d+$/, `xdotool found no window named ${title}: ${found.stderr}`);
    for (let i = 1; i <= 10; i++) {
      spawnSync('xdotool', ['windowmove', win, String(200 + 24 * i), String(150 + 16 * i)],
        { env: { ...process.env, DISPLAY: xvfb.display }, timeout: 5000 });
      await new Promise((r) => setTimeout(r, 40));
    }
    await waitExact(page, 'after the window was dragged');
    await screenshot(page, 'session-lossless-text');
  } finally {
    term.kill();
  }
});

test('the stream settings show the codec in use, change the picture in place and are kept', async () => {
  await page.click('#viewBtn');
  await waitText(page, '#viewPanel .vs-using', 'Устройство передаёт: без потерь (tiles2)');
  assert.equal(await page.inputValue('#viewScale'), '0');
  // A text-heavy screen at 1:1: the picture keeps its own size.
  const term = spawn('xterm', ['-display', xvfb.display, '-geometry', '120x40+60+60', '-fa', 'DejaVu Sans Mono', '-fs', '10',
    '-e', 'sh', '-c', 'ls -l /usr/bin | head -38; sleep 600'], { stdio: 'ignore' });
  try {
    await page.selectOption('#viewScale', '1');
    await page.waitForFunction(() => document.getElementById('screenWrap').classList.contains('actual'), null, { timeout: 10000 });
    await new Promise((r) => setTimeout(r, 1500));
    await waitExact(page, 'at 1:1 with the settings open');
    await screenshot(page, 'session-settings-open');
    await page.click('#viewBtn');
    await screenshot(page, 'session-text-1to1');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tavmir.view'))),
      { fps: 12, scale: 1, codec: 'tiles' });
    // The next page (a new session's) asks for the kept settings itself.
    await page.evaluate(() => fetch('/view', { method: 'POST', body: new URLSearchParams({ scale: '2' }) }));
    await page.reload();
    await page.waitForFunction(() => document.getElementById('screen').width > 0, null, { timeout: 15000 });
    await until(async () => (await page.evaluate(async () => (await fetch('/view')).json())).scale === 1,
      { describe: () => 'the kept 1:1 was not asked for again' });
  } finally {
    term.kill();
  }
  // Back to the automatic scale for the tests after this one.
  await page.click('#viewBtn');
  await page.selectOption('#viewScale', '0');
  await page.waitForFunction(() => !document.getElementById('screenWrap').classList.contains('actual'), null, { timeout: 10000 });
  await page.click('#viewBtn');
  await waitExact(page, 'back at the automatic scale');
});

// The phone's browser here lacks DecompressionStream: its page falls back to
// the Motion-JPEG stream (the app makes JPEGs again, from a fresh picture,
// although the other page's canvas has been reading the packets alone).
test('the viewer page fits a phone screen, and without DecompressionStream shows the JPEG stream', async () => {
  const phone = await openPage(browser.context, { viewport: { width: 390, height: 844 } });
  await phone.addInitScript(() => { delete window.DecompressionStream; });
  await phone.goto(app.entry);
  await phone.waitForFunction(() => document.getElementById('screen').naturalWidth > 0, null, { timeout: 15000 });
  assert.equal(await phone.evaluate(() => document.getElementById('screen').tagName), 'IMG');
  let bad = [];
  await until(async () => {
    bad = patternMismatches(xc, await elementPixels(phone, phone.locator('#screen'), patternPoints(xc), 'session-phone-picture'));
    return bad.length === 0;
  }, { describe: () => bad.join('; ') });
  const box = await phone.locator('#screen').boundingBox();
  assert.ok(box.width <= 390 && box.width > 300, `picture ${box.width} px wide`);
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= 390), 'nothing sticks out sideways');
  for (const sel of ['#kbd', '#chat', '#filesBtn', '#privacyBtn']) assert.ok(await phone.locator(sel).isVisible(), sel);
  await closePage(phone, 'session-narrow-viewer');
  assertSameOrigin(phone, app.origin);
});

test('clicks, the wheel and typing on the picture reach the remote screen', async () => {
  const picture = page.locator('#screen');
  const box = await picture.boundingBox();
  const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];
  const near = (m, fx, fy) => {
    const [x, y] = [Number(m[1]), Number(m[2])];
    assert.ok(Math.abs(x - fx * xc.width) <= 4 && Math.abs(y - fy * xc.height) <= 4,
      `pressed at ${x},${y}, wanted about ${fx * xc.width},${fy * xc.height}`);
  };

  let from = xc.mark();
  await page.mouse.click(...at(0.3, 0.25));
  near(await xc.program.waitFor(/^press 1 (\d+) (\d+)$/, 10000, from), 0.3, 0.25);
  near(await xc.program.waitFor(/^release 1 (\d+) (\d+)$/, 10000, from), 0.3, 0.25);

  from = xc.mark();
  await page.mouse.click(...at(0.7, 0.6), { button: 'right' });
  near(await xc.program.waitFor(/^press 3 (\d+) (\d+)$/, 10000, from), 0.7, 0.6);
  await page.mouse.wheel(0, -120);
  await xc.program.waitFor(/^press 4 /, 10000, from);

  // Keys pressed while the picture has the focus go as key codes; text in
  // the keyboard box goes as characters, whatever the remote keymap holds.
  // (ж may arrive as its legacy keysym or as the Unicode one.)
  const keys = (mark) => xc.reports(/^key /, mark).map((l) => l.slice(4))
    .filter((k) => !/^(Shift_|Control_|Caps_Lock|ISO_Level)/.test(k))
    .map((k) => (k === 'Cyrillic_zhe' || k === 'U0436' ? 'ж' : k));
  from = xc.mark();
  await page.keyboard.type('hi');
  await xc.program.waitFor(/^key i$/, 10000, from);
  assert.deepEqual(keys(from), ['h', 'i']);

  from = xc.mark();
  await page.click('#kbd');
  await page.keyboard.type('Tavmir ж');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Enter');
  await xc.program.waitFor(/^key Return$/, 10000, from);
  assert.deepEqual(keys(from), ['T', 'a', 'v', 'm', 'i', 'r', 'space', 'ж', 'BackSpace', 'Return']);
  assert.equal(await page.inputValue('#kbd'), '');
});

test('the chat field sends a line the remote device logs', async () => {
  await page.fill('#chat', 'Привет, "Tavmir"!');
  await page.press('#chat', 'Enter');
  assert.equal(await page.inputValue('#chat'), '');
  await remote.program.waitFor(/message from viewer: "Привет, \\"Tavmir\\"!"$/, 10000);
});

test('the file panel lists, downloads and uploads, then the picture comes back', async () => {
  const big = crypto.randomBytes(5 * 1024 * 1024);
  fs.writeFileSync(path.join(remote.data, 'big.bin'), big);
  const folder = path.join(remote.data, 'Входящие');
  fs.mkdirSync(folder);
  const home = fs.realpathSync(remote.data);

  await page.click('#filesBtn');
  const panel = page.locator('#filePanel');
  await panel.waitFor({ state: 'visible' });
  const bigRow = page.locator('#fsList .fs-row', { hasText: 'big.bin' });
  await bigRow.waitFor();
  await waitText(page, '#fsPath', home);
  assert.equal(await bigRow.locator('.fs-size').textContent(), '5.0 MB');
  // Folders first, as the device sorts them.
  const names = await page.locator('#fsList .fs-name').allTextContents();
  assert.ok(names.indexOf('Входящие') < names.indexOf('big.bin'), names.join(', '));
  await screenshot(page, 'session-files');

  const downloads = tempDir('downloads');
  try {
    const [download] = await Promise.all([page.waitForEvent('download'), bigRow.getByText('скачать').click()]);
    assert.equal(download.suggestedFilename(), 'big.bin');
    const saved = path.join(downloads, 'big.bin');
    await download.saveAs(saved);
    assert.equal(await download.failure(), null);
    const got = fs.readFileSync(saved);
    assert.equal(got.length, big.length);
    assert.ok(got.equals(big), 'the downloaded file differs from the original');
  } finally {
    removeDir(downloads);
  }

  // Into the new, empty folder.
  await page.locator('#fsList .fs-row.dir', { hasText: 'Входящие' }).click();
  await waitText(page, '#fsPath', path.join(home, 'Входящие'));
  await waitText(page, '#fsList', 'Пусто');
  const report = Buffer.from('Отчёт за квартал\n'.repeat(2000));
  await page.setInputFiles('#uploadInput', { name: 'отчёт.txt', mimeType: 'text/plain', buffer: report });
  const upRow = page.locator('#fsList .fs-row', { hasText: 'отчёт.txt' });
  await upRow.waitFor({ timeout: 15000 });
  assert.equal(await upRow.locator('.fs-size').textContent(), `${Math.round(report.length / 1024)} KB`);
  assert.ok(fs.readFileSync(path.join(folder, 'отчёт.txt')).equals(report), 'the uploaded file differs');
  await screenshot(page, 'session-files-uploaded');

  await page.click('#upBtn');
  await waitText(page, '#fsPath', home);
  await page.click('#closeBtn');
  await panel.waitFor({ state: 'hidden' });

  // The stream restarted: a change on the remote screen shows up.
  const orange = [255, 128, 0];
  await xc.fill(760, 340, 400, 400, orange);
  const picture = page.locator('#screen');
  let seen = null;
  await until(async () => {
    [seen] = await elementPixels(page, picture, [[0.5, 0.5]], 'session-after-files');
    return colourClose(seen, orange);
  }, { describe: () => `centre shows ${seen}` });
  // And back: the next tests start from the pattern.
  await xc.pattern();
  let bad = [];
  await until(async () => {
    bad = patternMismatches(xc, await elementPixels(page, picture, patternPoints(xc), 'session-after-files'));
    return bad.length === 0;
  }, { describe: () => bad.join('; ') });
});

test('the privacy button turns privacy on and off on the remote device', async () => {
  const btn = page.locator('#privacyBtn');
  let from = remote.program.lines.length;
  await btn.click();
  await page.waitForFunction(() => document.getElementById('privacyBtn').classList.contains('on'));
  await remote.program.waitFor(/privacy: black screen on/, 10000, from);
  await screenshot(page, 'session-privacy-on');
  from = remote.program.lines.length;
  await btn.click();
  await page.waitForFunction(() => !document.getElementById('privacyBtn').classList.contains('on'));
  await remote.program.waitFor(/privacy: black screen off/, 10000, from);
});

test('the pages asked for nothing outside the app and logged no errors', async () => {
  assert.deepEqual(dialogs, []);
  assertSameOrigin(page, app.origin);
  await closePage(page, 'session-final');
});
