// The devices of a session test: tavmir programs on one relay (an app whose
// pages chromium drives, a remote device on a private X server), and the X
// test client that paints the remote screen and reports the input that
// reaches it.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { appBin, removeDir, startProgram, tempDir } from './programs.js';

export const xclientBin = process.env.TAVMIR_XCLIENT_BIN || '';
// wineAppExe, when set (scripts/test win64-full), is tavmir.exe: app-mode
// devices without a screen of their own then run it under wine (WINEPREFIX
// and DISPLAY from the environment), so the pages are served by the
// Windows build; devices whose screen a test reads (a private X server)
// stay Linux programs.
export const wineAppExe = process.env.TAVMIR_WINE_APP_EXE || '';

// freePort finds a loopback port nobody listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Device is one running tavmir.
class Device {
  constructor(name, program, data, origin) {
    this.name = name;
    this.program = program;
    this.data = data;
    this.origin = origin; // the app's address, null for -host-only
    this.entry = null; // the address the app printed, with its token: opens the app in a browser
    this.id = '';
    this.groupedId = '';
  }

  // code waits for a connection code the device logged at line `from` or
  // later and returns it with the number of its line.
  async code(from = 0, timeoutMs = 15000) {
    const m = await this.program.waitFor(/connection code: (\d+)/, timeoutMs, from);
    return { code: m[1], line: m.line };
  }

  // latestCode is the newest code the device logged so far.
  latestCode() {
    for (let i = this.program.lines.length - 1; i >= 0; i--) {
      const m = /connection code: (\d+)/.exec(this.program.lines[i]);
      if (m) return { code: m[1], line: i };
    }
    return null;
  }

  async stop() {
    await this.program.stop();
    removeDir(this.data);
  }
}

// startDevice runs tavmir against relay: `app` mode is `-no-window` with its
// own `-listen` port (origin set), else `-host-only`. The program gets its
// own data, home and configuration folders, and the X display only when
// one is given (never the caller's). Resolves once it registered at the
// relay and logged its first connection code.
export async function startDevice({ relay, name, mode = 'app', display = null, args = [], env = {} }) {
  if (!appBin) throw new Error('e2e: TAVMIR_BIN is not set (run through ctest)');
  const data = tempDir(name);
  const base = ['-server', relay.addr, '-pin', relay.pin, '-data', path.join(data, 'state'), '-name', name, ...args];
  const childEnv = {
    HOME: data,
    XDG_CONFIG_HOME: path.join(data, 'config'),
    DISPLAY: display,
    PULSE_SERVER: null,
    ...env,
  };
  // The app's port is probed first; another program may take it in
  // between, then the app ends at once and the next port is tried.
  for (let attempt = 0; ; attempt++) {
    const port = mode === 'app' ? await freePort() : 0;
    const modeArgs = mode === 'app' ? ['-no-window', '-listen', `127.0.0.1:${port}`] : ['-host-only'];
    let program;
    if (mode === 'app' && wineAppExe && !display) {
      // Windows paths for the Windows program: the data folder as Z:.
      const winBase = base.map((a, i) => (base[i - 1] === '-data' ? 'Z:' + a : a));
      program = startProgram('wine', [wineAppExe, ...modeArgs, ...winBase], {
        name,
        env: { ...childEnv, DISPLAY: process.env.DISPLAY, WINEDEBUG: '-all' },
      });
    } else {
      program = startProgram(appBin, [...modeArgs, ...base], { name, env: childEnv });
    }
    const device = new Device(name, program, data, mode === 'app' ? `http://127.0.0.1:${port}` : null);
    try {
      if (mode === 'app') {
        const [, entry] = await program.waitFor(/Tavmir app on (http:\S+\?token=[0-9a-f]{64})/, wineAppExe ? 60000 : 15000);
        device.entry = entry;
      }
      const m = await program.waitFor(/device id: ([0-9 ]{11})/, 15000);
      device.groupedId = m[1];
      device.id = m[1].replace(/ /g, '');
      await device.code();
      return device;
    } catch (err) {
      await program.stop();
      if (mode === 'app' && attempt < 4 && /app server: /.test(program.log())) continue;
      removeDir(data);
      throw err;
    }
  }
}

// XClient is the X test client on a display: the pattern it painted, the
// input it saw, and commands to paint.
export class XClient {
  constructor(program, width, height, rects) {
    this.program = program;
    this.width = width;
    this.height = height;
    this.rects = rects; // the test pattern: {x, y, w, h, rgb: [r, g, b]}
  }

  // send writes one command line.
  send(line) {
    this.program.child.stdin.write(line + '\n');
  }

  // fill paints a rectangle and resolves with the wall-clock time (ms) at
  // which the X server had it on the screen.
  async fill(x, y, w, h, rgb) {
    const from = this.program.lines.length;
    this.send(`fill ${x} ${y} ${w} ${h} ${hex(rgb)}`);
    const m = await this.program.waitFor(/^filled ([\d.]+)$/, 10000, from);
    return Number(m[1]);
  }

  // grab reads the whole screen: {width, height, rgb} with 3 bytes per
  // pixel, row by row.
  async grab() {
    const file = path.join(os.tmpdir(), `tavmir-grab-${process.pid}-${Date.now()}.rgb`);
    const from = this.program.lines.length;
    this.send(`grab ${file}`);
    const m = await this.program.waitFor(/^(grabbed (\d+) (\d+)|error grab.*)$/, 10000, from);
    if (!m[2]) throw new Error(`x_test_client: ${m[1]}`);
    const rgb = fs.readFileSync(file);
    fs.rmSync(file, { force: true });
    return { width: Number(m[2]), height: Number(m[3]), rgb };
  }

  // pattern paints the test pattern again.
  async pattern() {
    const from = this.program.lines.length;
    this.send('pattern');
    await this.program.waitFor(/^filled /, 10000, from);
  }

  // mark is the number of report lines so far: waits from a mark only see
  // what came after it.
  mark() {
    return this.program.lines.length;
  }

  // reports are the lines matching re from line `from` on.
  reports(re, from = 0) {
    return this.program.lines.slice(from).filter((l) => re.test(l));
  }

  async stop() {
    this.program.child.stdin.end();
    await this.program.stop(2000);
  }
}

function hex(rgb) {
  return rgb.map((c) => c.toString(16).padStart(2, '0')).join('');
}

// startXClient runs the X test client on display and resolves once its
// pattern is on the screen.
export async function startXClient(display) {
  if (!xclientBin || !fs.existsSync(xclientBin)) {
    throw new Error('e2e: TAVMIR_XCLIENT_BIN is not set or missing (build the x_test_client target)');
  }
  const program = startProgram(xclientBin, ['-display', display], {
    name: 'x_test_client',
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  try {
    const m = await program.waitFor(/^ready (\d+) (\d+)$/, 10000);
    const rects = program.lines
      .map((l) => /^rect (\d+) (\d+) (\d+) (\d+) ([0-9a-f]{6})$/.exec(l))
      .filter(Boolean)
      .map((r) => ({
        x: Number(r[1]), y: Number(r[2]), w: Number(r[3]), h: Number(r[4]),
        rgb: [0, 2, 4].map((i) => parseInt(r[5].slice(i, i + 2), 16)),
      }));
    return new XClient(program, Number(m[1]), Number(m[2]), rects);
  } catch (err) {
    await program.stop();
    throw err;
  }
}

// patternPoints are the centres of the test pattern's rectangles, as
// fractions of the screen.
export function patternPoints(xc) {
  return xc.rects.map((r) => [(r.x + r.w / 2) / xc.width, (r.y + r.h / 2) / xc.height]);
}

// patternMismatches lists the rectangles whose centre colour in colours
// (sampled at patternPoints) is not close to the one painted.
export function patternMismatches(xc, colours, tol = 48) {
  const bad = [];
  xc.rects.forEach((r, i) => {
    const c = colours[i];
    if (!c || !r.rgb.every((v, k) => Math.abs(v - c[k]) <= tol)) bad.push(`${hex(r.rgb)} seen as ${c ? hex(c) : 'nothing'}`);
  });
  return bad;
}

// connectThrough opens app's page in page and connects to remote with the
// ID and code a person would type, then waits for the viewer page (its
// header names the device).
export async function connectThrough(page, app, remote) {
  await page.goto(app.entry);
  await page.waitForFunction(() => /^\d{6}$/.test(document.getElementById('myCode')?.textContent || ''));
  await page.fill('#partnerId', remote.groupedId);
  await page.fill('#partnerCode', remote.latestCode().code);
  await page.click('#connectBtn');
  await page.waitForFunction(() => document.getElementById('deviceName') !== null, null, { timeout: 30000 });
}
