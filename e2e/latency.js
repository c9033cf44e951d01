// Glass-to-browser latency of the H.264 path, measured in chromium against
// the real programs on loopback: a relay, a remote device (tavmir -host-only,
// libx264 through ffmpeg) on a private Xvfb where the X test client paints
// markers, and an app (tavmir -no-window -codec h264) whose H.26x page
// chromium shows.
//
// For every sample the X test client paints a square in a new colour and
// reports the wall-clock time at which the X server had it; the page, whose
// decoder output is watched, notes the wall-clock time at which the decoded
// frame that carries that colour was drawn into the canvas. The latency is
// the difference (both clocks are this machine's).
//
//   node latency.js [--samples N] [--fps F] [--screen WxH] [--json]
//
// Needs TAVMIR_BIN, TAVMIR_RELAY_BIN and TAVMIR_XCLIENT_BIN (video_bench
// sets them from its own folder). Prints the median and the 95th percentile
// in milliseconds; with --json one line {"samples":..,"median_ms":..,
// "p95_ms":..,"min_ms":..,"max_ms":..}.
import { parseArgs } from 'node:util';
import { openPage, startBrowser } from './lib/browser.js';
import { connectThrough, startDevice, startXClient } from './lib/devices.js';
import { startRelay, startXvfb } from './lib/programs.js';

const { values: opts } = parseArgs({
  options: {
    samples: { type: 'string', default: '60' },
    fps: { type: 'string', default: '30' },
    screen: { type: 'string', default: '1920x1080' },
    json: { type: 'boolean', default: false },
  },
});
const samples = Number(opts.samples);
if (!Number.isInteger(samples) || samples < 1) throw new Error('latency: --samples wants a whole number above 0');

// watchCanvas runs in the page before its script: every decoded frame that
// the page draws is checked at the marker's place for the colour awaited.
function watchCanvas() {
  window.tavmirAwait = null; // {rgb: [r, g, b], resolve}
  const Real = VideoDecoder;
  window.VideoDecoder = class extends Real {
    constructor(init) {
      const output = init.output;
      super({
        ...init,
        output: (frame) => {
          output(frame);
          const want = window.tavmirAwait;
          if (!want) return;
          const canvas = document.getElementById('screen');
          const px = canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
          if (want.rgb.every((v, i) => Math.abs(v - px[i]) <= 48)) {
            window.tavmirAwait = null;
            want.resolve(performance.timeOrigin + performance.now());
          }
        },
      });
    }
  };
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
      startDevice({ relay, name: 'latency-app', args: ['-codec', 'h264', '-fps', opts.fps] }),
    ]);
    procs.unshift(remote, app);
    browser = await startBrowser();
    const page = await openPage(browser.context);
    await page.addInitScript(watchCanvas);
    await connectThrough(page, app, remote);
    await app.program.waitFor(/streaming h264 to the browser/, 15000);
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
    const sorted = [...measured].sort((a, b) => a - b);
    const result = {
      samples: sorted.length,
      median_ms: Number(percentile(sorted, 50).toFixed(1)),
      p95_ms: Number(percentile(sorted, 95).toFixed(1)),
      min_ms: Number(sorted[0].toFixed(1)),
      max_ms: Number(sorted[sorted.length - 1].toFixed(1)),
    };
    if (opts.json) {
      console.log(JSON.stringify(result));
    } else {
      console.log(`glass-to-browser latency, H.264 (libx264), ${width}x${height} at ${opts.fps} fps, ` +
        `${result.samples} samples: median ${result.median_ms} ms, p95 ${result.p95_ms} ms ` +
        `(min ${result.min_ms}, max ${result.max_ms})`);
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
