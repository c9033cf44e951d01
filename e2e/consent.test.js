// Consent on a device started with -ask, in chromium: its own app page
// shows the incoming request, the local user allows it with two of the four
// permissions, the viewer gets exactly those, and "Оборвать" ends the
// session. Both devices are real tavmir -no-window programs on one relay;
// the asking device shows the X test client's pattern on a private Xvfb.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertSameOrigin, closePage, openPage, screenshot, startBrowser } from './lib/browser.js';
import { startDevice, startXClient } from './lib/devices.js';
import { startRelay, startXvfb } from './lib/programs.js';

let relay;
let xvfb;
let xc;
let host; // the device that asks
let viewer;
let browser;
let hostPage;
let viewerPage;

before(async () => {
  relay = await startRelay();
  xvfb = await startXvfb();
  xc = await startXClient(xvfb.display);
  [host, viewer] = await Promise.all([
    startDevice({ relay, name: 'asking-host', display: xvfb.display, args: ['-ask'] }),
    startDevice({ relay, name: 'e2e-viewer' }),
  ]);
  browser = await startBrowser();
  hostPage = await openPage(browser.context);
  viewerPage = await openPage(browser.context);
});

after(async () => {
  await browser?.close();
  for (const p of [viewer, host, xc, xvfb, relay]) await p?.stop().catch(() => {});
});

test('the request shows on the asking device; two permissions let the viewer in with exactly those', async () => {
  await hostPage.goto(host.entry);
  await hostPage.waitForFunction(() => /^\d{6}$/.test(document.getElementById('myCode').textContent));
  // The viewer's user reads the ID and code off the other device's page.
  const id = await hostPage.textContent('#myId');
  const code = await hostPage.textContent('#myCode');
  assert.equal(id, host.groupedId);
  assert.equal(await hostPage.locator('#sessions').isVisible(), false, 'no sessions yet');

  await viewerPage.goto(viewer.entry);
  await viewerPage.fill('#partnerId', id);
  await viewerPage.fill('#partnerCode', code);
  await viewerPage.click('#connectBtn');

  const request = hostPage.locator('#sessions .session.pending');
  await request.waitFor({ timeout: 20000 });
  const [{ id: sessionId }] = await (await hostPage.request.get(host.origin + '/sessions')).json();
  const short = sessionId.slice(0, 8);
  assert.equal(await request.locator('.session-text').textContent(), `Запрос на подключение · ${short}`);
  const boxes = request.locator('input[type="checkbox"]');
  assert.deepEqual(await boxes.evaluateAll((bs) => bs.map((b) => [b.name, b.checked])),
    [['control', true], ['clipboard', true], ['files', true], ['audio', true]]);
  // Still waiting: the viewer's page has not moved on.
  assert.equal(await viewerPage.title(), 'Tavmir — удалённый доступ');
  await screenshot(hostPage, 'consent-request');

  await request.locator('input[name="clipboard"]').uncheck();
  // The list is polled every 2 s meanwhile; the ticked boxes must survive it.
  await hostPage.waitForResponse((r) => r.url().endsWith('/sessions'));
  assert.equal(await request.locator('input[name="clipboard"]').isChecked(), false);
  await request.locator('input[name="audio"]').uncheck();
  await request.getByText('Разрешить').click();

  await host.program.waitFor(
    /session \S+ approved by host \(control:true clipboard:false files:true audio:false\)/, 10000);
  const active = hostPage.locator('#sessions .session.active');
  await active.waitFor();
  assert.equal(await active.locator('.session-text').textContent(), `Подключено · ${short} · управление, файлы`);
  const [listed] = await (await hostPage.request.get(host.origin + '/sessions')).json();
  assert.deepEqual(listed.perms, { Control: true, Clipboard: false, Files: true, Audio: false });
  await screenshot(hostPage, 'consent-active');

  // The viewer is in: its page became the tile viewer, and what was granted
  // works.
  await viewerPage.waitForFunction(() => document.getElementById('deviceName') !== null, null, { timeout: 30000 });
  assert.equal(await viewerPage.title(), 'Tavmir — asking-host');
  await viewerPage.waitForFunction(() => (document.getElementById('screen').naturalWidth ?? document.getElementById('screen').width) > 0, null, { timeout: 15000 });
  const box = await viewerPage.locator('#screen').boundingBox();
  const from = xc.mark();
  await viewerPage.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await xc.program.waitFor(/^press 1 /, 10000, from);
  await viewerPage.click('#filesBtn');
  await viewerPage.locator('#fsList .fs-row', { hasText: 'state' }).waitFor();
  await viewerPage.click('#closeBtn');
  await screenshot(viewerPage, 'consent-viewer');
});

test('"Оборвать" ends the session', async () => {
  const from = host.program.lines.length;
  await hostPage.locator('#sessions .session.active').getByText('Оборвать').click();
  await host.program.waitFor(/session \S+ ended by host \(deny\/kill\)/, 10000, from);
  await hostPage.locator('#sessions').waitFor({ state: 'hidden' });
  assert.deepEqual(await (await hostPage.request.get(host.origin + '/sessions')).json(), []);
  await screenshot(hostPage, 'consent-ended');
});

test('neither page asked for anything outside its app or logged errors', async () => {
  assertSameOrigin(hostPage, host.origin);
  assertSameOrigin(viewerPage, viewer.origin);
  await closePage(hostPage, 'consent-host-final');
  await closePage(viewerPage, 'consent-viewer-final');
});
