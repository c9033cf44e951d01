// The harness itself: chromium starts headless, renders a page, and the
// recorders see requests, console errors and exceptions; the programs the
// page tests run beside it start, log and stop.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { assertSameOrigin, closePage, openPage, screenshot, startBrowser, until } from './lib/browser.js';
import { relayBin, startProgram, startRelay, startXvfb } from './lib/programs.js';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

test('renders a data: URL headless and keeps a screenshot', async () => {
  const page = await openPage(browser.context);
  const html = '<!doctype html><meta charset="utf-8"><h1 id="h">Привет</h1>' +
    '<script>document.getElementById("h").dataset.ran = "1"</script>';
  await page.goto('data:text/html;charset=utf-8,' + encodeURIComponent(html));
  assert.equal(await page.textContent('#h'), 'Привет');
  assert.equal(await page.getAttribute('#h', 'data-ran'), '1');
  const file = await screenshot(page, 'selfcheck-data-url');
  const png = fs.readFileSync(file);
  assert.deepEqual([...png.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
  await closePage(page, 'selfcheck-data-url-final');
});

test('records requests and reports console errors', async () => {
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end('<!doctype html><script>fetch("/ping").then(() => { document.title = "done"; })</script>');
    } else if (req.url.startsWith('/refused')) {
      res.statusCode = 502;
      res.end('refused\n');
    } else {
      res.end('pong');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  try {
    const page = await openPage(browser.context);
    await page.goto(origin + '/');
    await page.waitForFunction(() => document.title === 'done');
    assert.ok(page.requests.includes(origin + '/ping'), page.requests.join(' '));
    assertSameOrigin(page, origin);
    assert.throws(() => assertSameOrigin(page, 'http://127.0.0.1:1'));

    await page.evaluate(() => {
      console.error('boom');
      setTimeout(() => {
        throw new Error('thrown');
      });
    });
    await until(() => page.errors.length >= 2, { describe: () => page.errors.join('; ') });
    await assert.rejects(closePage(page, 'selfcheck-errors'), /logged errors/);
    assert.deepEqual(page.errors, ['console: boom', 'exception: thrown']);

    // An error status counts only on a path the test did not expect to fail.
    const quiet = await openPage(browser.context, { allowHttpErrors: [/^\/refused$/] });
    await quiet.goto(origin + '/');
    // Console messages arrive in order: once the second failure is reported,
    // a report of the first would have come before it.
    await quiet.evaluate(() => fetch('/refused').then((r) => r.status));
    await quiet.evaluate(() => fetch('/refused-too').then((r) => r.status));
    await until(() => quiet.errors.length >= 1, { describe: () => 'no error reported' });
    assert.equal(quiet.errors.length, 1, quiet.errors.join('; '));
    assert.match(quiet.errors[0], /status of 502 .*\/refused-too/);
    await quiet.close();
  } finally {
    // Chromium's idle keep-alive connections would hold the server open.
    server.closeAllConnections();
    server.close();
  }
});

test('runs a private X server and waits for log lines', async () => {
  const x = await startXvfb();
  try {
    assert.match(x.display, /^:\d+$/);
    assert.notEqual(x.display, process.env.DISPLAY);
    const info = startProgram('xdpyinfo', ['-display', x.display]);
    await info.waitFor(/dimensions:\s+1920x1080 pixels/);
    assert.equal((await info.done).code, 0);
  } finally {
    await x.stop();
  }
  const sh = startProgram('sh', ['-c', 'echo first; echo second >&2; exec sleep 30']);
  assert.equal((await sh.waitFor(/sec(ond)/))[1], 'ond');
  await assert.rejects(sh.waitFor(/never/, 200), /no line matching/);
  assert.equal((await sh.stop()).signal, 'SIGTERM');
});

test('starts the relay on loopback and learns its address and pin', { skip: !relayBin && 'TAVMIR_RELAY_BIN not set' }, async () => {
  const relay = await startRelay();
  try {
    assert.match(relay.addr, /^127\.0\.0\.1:\d+$/);
    assert.match(relay.pin, /^[0-9a-f]{64}$/);
    const [host, port] = relay.addr.split(':');
    await new Promise((resolve, reject) => {
      const sock = net.connect(Number(port), host, () => {
        sock.destroy();
        resolve();
      });
      sock.on('error', reject);
    });
  } finally {
    await relay.stop();
  }
  assert.ok(relay.program.exited);
});
