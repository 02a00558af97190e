'use strict';
// A small UI peer for the reliability tests, the soak run and the whole-process benchmark: it starts an Xvfb
// (and fixture windows), listens on 127.0.0.1, starts the recorder with the "daemon-start" argument, stamps
// every frame it receives with the wall clock and lets a script send commands, wait for frames, signal or
// kill the program, and start it again on the same display and folder.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { performance } = require('perf_hooks');
const uiPeerDir = path.join(__dirname, '..', '..', '..', '..', '..', 'tools', 'ui-peer');
const { WebSocketServer } = require(path.join(uiPeerDir, 'node_modules', 'ws'));
const uiPeer = require(path.join(uiPeerDir, 'helpers.js'));

// Wall-clock milliseconds with sub-millisecond resolution, comparable with file modification times.
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Helpers of the whole script (X servers, fixtures): ended in reverse order, the X server last.
const helpers = [];
process.on('exit', () => { for (const h of helpers) { try { h.kill('SIGKILL'); } catch (e) { /* gone */ } } });
// Stopped from outside (a time-out, Ctrl-C): the exit handler above still ends the helpers.
for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(name, () => process.exit(130));

const endHelpers = () => uiPeer.endHelpers(helpers, 3000);
const startXvfb = (screen) => uiPeer.startXvfb([screen], helpers);
const startFixture = (program, fixtureArgs, env) => uiPeer.startFixture(program, fixtureArgs, env, helpers);

// One run of the program with its own connection. frames: {type, payload, text, at}.
class Recorder {
  constructor(program, env, options = {}) {
    this.program = program;
    this.env = env;
    this.options = options;
    this.frames = [];
    this.output = { stdout: '', stderr: '' };
    this.exitStatus = null;
    this.waiters = new Set();
    this.socket = null;
  }

  notify() { for (const w of this.waiters) w(); }

  waitFor(condition, timeout) {
    return new Promise((resolve) => {
      if (condition()) return resolve(true);
      const done = (ok) => { this.waiters.delete(poll); clearTimeout(timer); resolve(ok); };
      const poll = () => { if (condition()) done(true); };
      const timer = setTimeout(() => done(condition()), timeout);
      this.waiters.add(poll);
    });
  }

  async start() {
    const secret = 'reliability-secret';
    this.server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((resolve) => this.server.once('listening', resolve));
    this.server.on('connection', (ws) => {
      this.socket = ws;
      ws.on('message', (data, isBinary) => {
        const at = now();
        const text = data.toString('utf8');
        const frame = { text, at, type: isBinary ? '<binary>' : undefined, payload: undefined };
        if (!isBinary) {
          try {
            const envelope = JSON.parse(text);
            frame.type = envelope.type;
            if (typeof envelope.payload === 'string') frame.payload = JSON.parse(envelope.payload);
            else frame.payload = envelope.payload;
          } catch (e) { frame.type = '<undecodable>'; }
        }
        this.frames.push(frame);
        if (this.options.onFrame) this.options.onFrame(frame);
        this.notify();
      });
      ws.on('close', () => { this.closed = true; this.notify(); });
      this.notify();
    });
    const port = this.server.address().port;
    const start = JSON.stringify({ type: 'daemon-start', payload: { daemonOptions: { port, secret } } });
    // options.wrap: a command line the program is started through (it must exec the program in place).
    const wrap = this.options.wrap ?? [];
    const argv = [...wrap, this.program, start];
    this.child = spawn(argv[0], argv.slice(1), { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of ['stdout', 'stderr']) {
      this.child[stream].on('data', (chunk) => {
        if (!this.options.dropOutput) this.output[stream] += chunk.toString('utf8');
        this.notify();
      });
    }
    this.child.on('exit', (code, signal) => {
      this.exitStatus = code !== null ? code : `signal ${signal}`;
      this.notify();
    });
    if (!(await this.waitFor(() => this.socket !== null, 20000))) throw new Error('the program did not connect');
    if (!(await this.waitFor(() => this.frames.some((f) => f.type === 'provide-secret'), 20000))) {
      throw new Error('no provide-secret');
    }
  }

  send(object) { this.socket.send(JSON.stringify(object)); }

  count(type) { return this.frames.filter((f) => f.type === type).length; }

  // The first frame of the type at or after index `from` (of the frames list) that passes the test.
  async next(type, { from = 0, timeout = 20000, test = () => true } = {}) {
    let found = null;
    await this.waitFor(() => {
      for (let i = from; i < this.frames.length; i++) {
        const f = this.frames[i];
        if (f.type === type && test(f)) { found = f; found.index = i; return true; }
      }
      return this.exitStatus !== null && this.closed;
    }, timeout);
    return found;
  }

  // Sends a command and waits for the answer of the type.
  async ask(object, answerType, timeout = 20000) {
    const from = this.frames.length;
    this.send(object);
    return this.next(answerType, { from, timeout });
  }

  kill(signal) { if (!exited(this.child)) this.child.kill(signal); }

  async exit(timeout = 20000) {
    await this.waitFor(() => this.exitStatus !== null, timeout);
    return this.exitStatus;
  }

  async close() {
    if (this.child && !exited(this.child)) {
      this.child.kill('SIGKILL');
      await this.waitFor(() => this.exitStatus !== null, 5000);
    }
    await new Promise((resolve) => this.server.close(resolve));
    for (const c of this.server.clients) c.terminate();
  }
}

// The build's programs, from the command line: node X.js RECORDER FIXTURE [ARGS...].
function programsFromArgs(argv = process.argv.slice(2)) {
  const [recorder, fixture, ...rest] = argv;
  if (!recorder || !fixture) {
    console.error(`usage: node ${path.basename(process.argv[1])} RECORDER X11-FIXTURE [ARGS...]`);
    process.exit(2);
  }
  return { recorder, fixture, rest };
}

// A test script: run(body) gives body a context with a scratch folder, check() and the helpers above; it
// prints "N passed, N failed" and exits 1 on any failure or exception.
async function run(body) {
  const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'reliability-'));
  let passed = 0, failed = 0;
  const check = (ok, what, detail) => {
    if (ok) passed++; else failed++;
    console.log(`${ok ? 'PASS' : 'FAIL'} ${what}${!ok && detail !== undefined ? `: ${detail}` : ''}`);
    return ok;
  };
  const recorders = [];
  const ctx = {
    runDir, check, sleep, now,
    async display(screen, fixturePath, fixtures = []) {
      const display = await startXvfb(screen);
      const env = { ...process.env, DISPLAY: display };
      for (const f of fixtures) await startFixture(fixturePath, f, env);
      return display;
    },
    async recorder(program, env, options) {
      const r = new Recorder(program, env, options);
      recorders.push(r);
      await r.start();
      return r;
    },
  };
  let status = 0;
  try {
    await body(ctx);
  } catch (e) {
    failed++;
    console.log(`FAIL ${e.stack ?? e}`);
  }
  if (failed > 0) {
    for (const r of recorders) {
      for (const stream of ['stdout', 'stderr']) {
        console.log(`--- last lines of the program's ${stream}:`);
        console.log(r.output[stream].split('\n').slice(-30).map((l) => l.slice(0, 300)).join('\n'));
      }
    }
    status = 1;
  } else if (passed === 0) {
    // Nothing could be checked here (say, no right to mount a file system): a skip, not a pass.
    console.log('SKIP nothing was checked');
    status = 77;
  }
  for (const r of recorders) await r.close();
  await endHelpers();
  // RELIABILITY_KEEP=1 keeps the scratch folder for a look by hand.
  if (process.env.RELIABILITY_KEEP) console.log(`kept ${runDir}`);
  else fs.rmSync(runDir, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(status);
}

// A size in kB from /proc/PID/status ("VmRSS", "VmHWM"), or NaN when the line is not there.
function statusKb(pid, key) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : NaN;
}

// What ffmpeg reports while decoding the whole file ('' when it decodes cleanly).
function ffmpegErrors(file) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
  return (r.stdout + r.stderr).trim() + (r.status === 0 ? '' : ` (status ${r.status})`);
}

// The packets ffprobe reads of one stream ("v:0", "a:0"); 0 when it reads none.
function packetCount(file, stream) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', stream, '-count_packets', '-show_entries',
    'stream=nb_read_packets', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  // A transport stream lists its streams twice (in the program and alone): the first count is the one.
  return Number(r.stdout.trim().split(/\s+/)[0] || 0);
}

// The recording options a UI sends, with the folder and size filled in.
function recordingOptions(outputPath, { width = 640, height = 480, hls = true, fps = 30, bitRate = 2000000,
  mono = true, mic = 'Built-in Microphone' } = {}) {
  return {
    avgBitRate: bitRate, fps, outputPath, camOnly: false, width, height, showCursor: true,
    highlightClicks: false, displayId: 1, audioDeviceId: mic, videoDeviceId: '', recordInMono: mono,
    recordInternalAudio: false, enableDND: false, doNativeHls: hls,
  };
}

module.exports = { run, programsFromArgs, recordingOptions, startXvfb, startFixture, endHelpers, Recorder, now,
  sleep, ffmpegErrors, packetCount, statusKb };
