// Programs the browser tests run beside chromium: the relay, the app, and a
// private Xvfb. Each child's standard output and error are kept line by line
// so tests can wait for log lines; every child still running when the test
// process exits is killed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try { child.kill('SIGKILL'); } catch (e) { /* already gone */ }
  }
});

// tempDir makes a fresh private folder; removeDir deletes one.
export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tavmir-e2e-${prefix}-`));
}
export function removeDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

// Program is one started child process.
export class Program {
  constructor(name, child) {
    this.name = name;
    this.child = child;
    this.lines = [];
    this.exited = null; // {code, signal} once it ended
    this.waiters = new Set();
    this.done = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        running.delete(child);
        this.exited = { code, signal };
        for (const w of this.waiters) w.check();
        resolve(this.exited);
      });
    });
    const feed = (stream) => {
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const parts = (partial + chunk).split('\n');
        partial = parts.pop();
        for (const line of parts) this.addLine(line);
      });
      stream.on('end', () => {
        if (partial) this.addLine(partial);
        partial = '';
      });
    };
    feed(child.stdout);
    feed(child.stderr);
  }

  addLine(line) {
    this.lines.push(line);
    for (const w of this.waiters) w.check();
  }

  // log is everything the program printed so far.
  log() {
    return this.lines.join('\n');
  }

  // waitFor resolves with the match of the first line from line number from
  // on (printed before or after the call) that matches re; the match's
  // `line` is that line's number. It rejects after timeoutMs or when the
  // program ends without such a line.
  waitFor(re, timeoutMs = 10000, from = 0) {
    return new Promise((resolve, reject) => {
      let next = from;
      const waiter = {
        check: () => {
          for (; next < this.lines.length; next++) {
            const m = re.exec(this.lines[next]);
            if (m) {
              m.line = next;
              return finish(null, m);
            }
          }
          if (this.exited) finish(new Error(`${this.name} exited (${JSON.stringify(this.exited)}) without a line matching ${re}`));
        },
      };
      const timer = setTimeout(() => finish(new Error(`${this.name}: no line matching ${re} within ${timeoutMs} ms`)), timeoutMs);
      const finish = (err, m) => {
        clearTimeout(timer);
        this.waiters.delete(waiter);
        if (err) {
          err.message += `\n--- ${this.name} log ---\n${this.lines.slice(-40).join('\n')}`;
          reject(err);
        } else {
          resolve(m);
        }
      };
      this.waiters.add(waiter);
      waiter.check();
    });
  }

  // stop asks the program to end (SIGTERM) and kills it after graceMs.
  async stop(graceMs = 5000) {
    if (this.exited) return this.exited;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), graceMs);
    const result = await this.done;
    clearTimeout(timer);
    return result;
  }
}

// startProgram runs bin with args; env adds to this process's environment
// (a key whose value is null is removed from it).
export function startProgram(bin, args, { env = {}, name = path.basename(bin), stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
  const merged = { ...process.env, ...env };
  for (const [k, v] of Object.entries(merged)) if (v === null || v === undefined) delete merged[k];
  const child = spawn(bin, args, { env: merged, stdio });
  running.add(child);
  child.on('error', (err) => {
    running.delete(child);
    child.emit('exit', null, null);
    process.emitWarning(`${name}: ${err.message}`);
  });
  return new Program(name, child);
}

// startXvfb runs a private X server on a display number it picks itself
// (never the caller's $DISPLAY) and resolves once it accepts clients.
export async function startXvfb({ screen = '1920x1080x24' } = {}) {
  const prog = startProgram('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-noreset', '-nolisten', 'tcp'], {
    name: 'Xvfb',
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
  });
  let timer;
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const fd3 = prog.child.stdio[3];
    fd3.setEncoding('utf8');
    fd3.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    prog.done.then(() => reject(new Error(`Xvfb ended before it was ready\n${prog.log()}`)));
    timer = setTimeout(() => reject(new Error('Xvfb did not start within 10 s')), 10000);
  }).finally(() => clearTimeout(timer)); // a pending timer would keep node running
  return { display, program: prog, stop: () => prog.stop() };
}

export const relayBin = process.env.TAVMIR_RELAY_BIN || '';
export const appBin = process.env.TAVMIR_BIN || '';

// startRelay runs tavmir-relay on ephemeral loopback ports with a fresh data
// folder and learns its address and certificate pin from its log.
export async function startRelay({ args = [] } = {}) {
  if (!relayBin) throw new Error('e2e: TAVMIR_RELAY_BIN is not set (run through ctest)');
  const data = tempDir('relay');
  const program = startProgram(relayBin, ['-listen', '127.0.0.1:0', '-reflect', '127.0.0.1:0', '-data', data, ...args], {
    name: 'tavmir-relay',
  });
  try {
    const [, addr, reflect] = await program.waitFor(/relay listening on (\S+), reflector on (\S+)/);
    const [, pin] = await program.waitFor(/certificate pin: ([0-9a-f]{64})/, 1000);
    return {
      addr,
      reflect,
      pin,
      program,
      async stop() {
        await program.stop();
        removeDir(data);
      },
    };
  } catch (err) {
    await program.stop();
    removeDir(data);
    throw err;
  }
}
