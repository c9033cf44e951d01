// Glass-to-browser latency, measured in chromium against the real programs
// on loopback: a relay, a remote device (tavmir -host-only) on a private
// Xvfb where the X test client paints markers, and an app (tavmir
// -no-window) whose viewer page chromium shows: with --codec h264 (the
// default) the H.26x page (libx264 through ffmpeg on the device), with
// --codec tiles the lossless page, which draws the device's tile packets on
// its canvas. For the lossless page it also measures the app's CPU time per
// frame it passed on while the screen changes all the time.
//
// For every sample the X test client paints a square in a new colour and
// reports the wall-clock time at which the X server had it; the page, whose
// decoder output is watched, notes the wall-clock time at which the decoded
// frame that carries that colour was drawn into the canvas. The latency is
// the difference (both clocks are this machine's).
//
//   node latency.js [--samples N] [--fps F] [--screen WxH] [--codec h264|tiles] [--json]
//
// Needs TAVMIR_BIN, TAVMIR_RELAY_BIN and TAVMIR_XCLIENT_BIN (video_bench
// sets them from its own folder). Prints the median and the 95th percentile
// in milliseconds; with --json one line {"samples":..,"median_ms":..,
// "p95_ms":..,"min_ms":..,"max_ms":..} (and "app_cpu_ms_per_frame" and
// "frames" for --codec tiles).
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { openPage, startBrowser } from './lib/browser.js';
import { connectThrough, startDevice, startXClient } from './lib/devices.js';
import { startRelay, startXvfb } from './lib/programs.js';

const { values: opts } = parseArgs({
  options: {
    samples: { type: 'string', default: '60' },
    fps: { type: 'string', default: '30' },
    screen: { type: 'string', default: '1920x1080' },
    codec: { type: 'string', default: 'h264' },
    json: { type: 'boolean', default: false },
  },
});
if (!['h264', 'tiles'].includes(opts.codec)) throw new Error('latency: --codec wants h264 or tiles');
const lossless = opts.codec === 'tiles';
const samples = Number(opts.samples);
if (!Number.isInteger(samples) || samples < 1) throw new Error('latency: --samples wants a whole number above 0');

// watchCanvas runs in the page before its script: every decoded frame that
// the page draws into its canvas is checked at the marker's place for the
// colour awaited.
function watchCanvas() {
  window.tavmirAwait = null; // {rgb: [r, g, b], resolve}
  const real = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function drawImage(...args) {
    real.apply(this, args);
    const want = window.tavmirAwait;
    if (!want || typeof VideoFrame === 'undefined' || !(args[0] instanceof VideoFrame)) return;
    const c = this.canvas;
    const px = this.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    if (want.rgb.every((v, i) => Math.abs(v - px[i]) <= 48)) {
      window.tavmirAwait = null;
      want.resolve(performance.timeOrigin + performance.now());
    }
  };
}

// watchPutImage does the same for the lossless page, which draws each
// packet's changes with putImageData; it also counts the draws.
function watchPutImage() {
  window.tavmirAwait = null;
  window.tavmirDraws = 0;
  const real = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function putImageData(...args) {
    real.apply(this, args);
    window.tavmirDraws++;
    const want = window.tavmirAwait;
    if (!want) return;
    const c = this.canvas;
    const px = this.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    if (want.rgb.every((v, i) => Math.abs(v - px[i]) <= 48)) {
      window.tavmirAwait = null;
      want.resolve(performance.timeOrigin + performance.now());
    }
  };
}

// cpuMs is the CPU time (user and system) a process has used so far.
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);  // utime, stime
  return (ticks * 1000) / 100;  // USER_HZ is 100 on Linux
}

const colours = [[255, 0, 0], [0, 0, 255], [0, 255, 0], [255, 255, 255]];

function percentile(sorted, p) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

async function main() {
  const [width, height] = opts.screen.split('x').map(Number);
  const procs = [];
  let browser;
  try {
    const relay = await startRelay();
    procs.push(relay);
    const xvfb = await startXvfb({ screen: `${width}x${height}x24` });
    procs.push(xvfb);
    const xc = await startXClient(xvfb.display);
    procs.push(xc);
    const [remote, app] = await Promise.all([
      startDevice({ relay, name: 'latency-remote', mode: 'host', display: xvfb.display }),
      startDevice({ relay, name: 'latency-app', args: lossless ? ['-fps', opts.fps] : ['-codec', 'h264', '-fps', opts.fps] }),
    ]);
    procs.unshift(remote, app);
    browser = await startBrowser();
    const page = await openPage(browser.context);
    await page.addInitScript(lossless ? watchPutImage : watchCanvas);
    await connectThrough(page, app, remote);
    if (!lossless) await app.program.waitFor(/streaming h264 to the browser/, 15000);
    await page.waitForFunction(() => !document.getElementById('screenWrap').classList.contains('waiting'), null,
      { timeout: 30000 });

    const size = Math.round(Math.min(width, height) / 4);
    const [x, y] = [Math.round(width / 2 - size / 2), Math.round(height / 2 - size / 2)];
    const measured = [];
    for (let i = 0; i < samples; i++) {
      const rgb = colours[i % colours.length];
      const shownAt = page.evaluate((want) => new Promise((resolve) => {
        window.tavmirAwait = { rgb: want, resolve };
      }), rgb);
      // The page is waiting before the marker is painted.
      await page.waitForFunction(() => window.tavmirAwait !== null);
      const paintedAt = await xc.fill(x, y, size, size, rgb);
      let timer;
      const seen = await Promise.race([
        shownAt,
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`latency: sample ${i} not shown within 10 s`)), 10000);
        }),
      ]).finally(() => clearTimeout(timer));
      measured.push(seen - paintedAt);
      // Markers start at random points of the frame period.
      await new Promise((r) => setTimeout(r, 20 + Math.random() * 60));
    }
    // The app's CPU per frame while the screen changes all the time: a
    // new colour over a quarter of the screen every frame period.
    let appCPU = null;
    if (lossless) {
      const pid = app.program.child.pid;
      const draws0 = await page.evaluate(() => window.tavmirDraws);
      const cpu0 = cpuMs(pid);
      const until = Date.now() + 4000;
      for (let i = 0; Date.now() < until; i++) {
        await xc.fill(x, y, size, size, [(i * 37) & 255, (i * 91) & 255, (i * 13) & 255]);
        await new Promise((r) => setTimeout(r, 1000 / Number(opts.fps)));
      }
      await new Promise((r) => setTimeout(r, 300));
      const frames = (await page.evaluate(() => window.tavmirDraws)) - draws0;
      appCPU = { frames, ms: (cpuMs(pid) - cpu0) / Math.max(frames, 1) };
    }
    const sorted = [...measured].sort((a, b) => a - b);
    const result = {
      samples: sorted.length,
      median_ms: Number(percentile(sorted, 50).toFixed(1)),
      p95_ms: Number(percentile(sorted, 95).toFixed(1)),
      min_ms: Number(sorted[0].toFixed(1)),
      max_ms: Number(sorted[sorted.length - 1].toFixed(1)),
    };
    if (appCPU) {
      result.app_cpu_ms_per_frame = Number(appCPU.ms.toFixed(2));
      result.frames = appCPU.frames;
    }
    if (opts.json) {
      console.log(JSON.stringify(result));
    } else {
      console.log(`glass-to-browser latency, ${lossless ? 'lossless tiles' : 'H.264 (libx264)'}, ${width}x${height} ` +
        `at ${opts.fps} fps, ${result.samples} samples: median ${result.median_ms} ms, p95 ${result.p95_ms} ms ` +
        `(min ${result.min_ms}, max ${result.max_ms})` +
        (appCPU ? `; the app: ${result.app_cpu_ms_per_frame} ms CPU per frame over ${appCPU.frames} frames` : ''));
    }
  } finally {
    await browser?.close();
    for (const p of procs) await p.stop().catch(() => {});
  }
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
