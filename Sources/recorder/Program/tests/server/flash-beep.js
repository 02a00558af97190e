#!/usr/bin/env node
'use strict';
// Picture and sound in step on a real sound server: a clip with a white flash and a 1 kHz beep starting
// together every 1.02 s (made here with ffmpeg) is played by ffplay on an Xvfb of the test's own, its sound to
// a private server's default output, while the program records the display and the system sound. In the
// recording every flash must have its beep within the window of +125/-45 ms (beep minus flash, positive =
// sound late) and the offset's trend must stay below 6 ms a minute. It prints the figures (offsets at the start
// and the end, the trend, the sound missing at both ends, the play-through's discards) that bench/README.md
// records for longer runs.
//   node flash-beep.js UI-PEER RECORDER [--seconds N] [--mp4] [--keep DIR]
// Exits 77 (skipped) where no sound server, ffmpeg, ffplay or Xvfb is installed.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const shared = require('../../../../../tools/ui-peer/helpers.js');
const server = require('./sound-server.js');

const argv = process.argv.slice(2);
const [uiPeer, recorder] = argv;
const option = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const seconds = Number(option('--seconds', '30'));
const hls = !argv.includes('--mp4');
const keep = option('--keep', '');
if (!uiPeer || !recorder || !(seconds >= 5)) {
  console.error('usage: node flash-beep.js UI-PEER RECORDER [--seconds N (5 or more)] [--mp4] [--keep DIR]');
  process.exit(2);
}
const missing = ['pulseaudio', 'pactl', 'ffmpeg', 'ffprobe', 'ffplay', 'Xvfb'].filter((p) => !server.onPath(p));
if (missing.length > 0) {
  console.log(`SKIP: no ${missing.join(', ')} on this machine: picture and sound on the sound server are not tested`);
  process.exit(77);
}

const kPeriod = 1.02;     // seconds from one flash to the next
const kFlash = 0.1;       // seconds each flash and beep lasts
const kRate = 44100;
const kWindow = [-0.045, 0.125];
// ms a minute. Over the half minute of the short run the grabs' 33 ms steps and the offset's own wander (some
// 20 ms either way over ten minutes) leave the fitted trend uncertain by tens of ms a minute: it is held to 6
// from five minutes on, and to 60 below (the drift of a device clock that nobody measures is over 100).
const kMaxTrend = seconds >= 300 ? 6 : 60;
// ffplay's own start: it settles its picture on its sound over its first seconds, longer when the sink it
// plays into is still in the long block it renders while idle. Its picture has settled once its flashes come
// at the clip's period.
const kSettle = 3;
// ffplay shows a frame when its sound is two of SDL's buffers (2048 samples each) past being written: its stream
// is given that latency, so that the player itself is in step. Left to the server, a stream into a sink that
// runs at a short latency plays about 37 ms before ffplay assumes, or not, by how its start went: an ffmpeg grab
// of the same display and sound beside the recording sees that shift too.
const kPlayerLatency = '93';
const kRegular = 0.05;

const checks = server.checks();
const check = checks.check;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrel-flash-beep-'));
const env = server.environment(dir);
const children = [];
const started = (child) => { children.push(child); return child; };
process.on('exit', () => {
  for (const child of children) { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } }
  try { if (keep) fs.cpSync(path.join(dir, 'out'), keep, { recursive: true }); } catch (e) { /* nothing recorded */ }
  fs.rmSync(dir, { recursive: true, force: true });
});
for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(name, () => process.exit(130));

// The clip: frames at 100 fps, so that every flash starts on a frame (1.02 s is 102 frames) exactly where its
// beep starts (44982 samples). A flash brightens in ten steps of 10 ms and then stays white: a grab in the
// middle of it tells its start to within a step, not only to within a grab.
const kSteps = 10;
function makeClip(file, length) {
  const period = Math.round(kPeriod * 100), on = Math.round(kFlash * 100);
  const samples = Math.round(kPeriod * kRate), sound = Math.round(kFlash * kRate);
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `color=c=black:s=160x120:r=100:d=${length},format=yuv420p,` +
      `geq=lum='if(lt(mod(N\\,${period})\\,${2 * on})\\,16+219*min(1\\,mod(N\\,${period})/${kSteps})\\,16)':` +
      'cb=128:cr=128,scale=640:480:flags=neighbor',
    '-f', 'lavfi', '-i', `aevalsrc='if(lt(mod(n\\,${samples})\\,${sound})\\,0.5*sin(2*PI*1000*t)\\,0)':s=${kRate}:d=${length}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '100', '-pix_fmt', 'yuv420p', '-c:a', 'pcm_s16le', file],
  { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg could not make the clip: ${r.stderr}`);
}

// Rising edges of a series of [time, value]: the times at which the value crosses the threshold upwards after
// at least `quiet` seconds below it.
function edges(series, threshold, quiet) {
  const out = [];
  let lastAbove = -Infinity;
  for (let i = 1; i < series.length; i++) {
    const [t, v] = series[i];
    if (v > threshold) {
      if (series[i - 1][1] <= threshold && t - lastAbove > quiet) out.push(i);
      lastAbove = t;
    }
  }
  return out;
}

function run(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 512 << 20 });
  if (r.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The flashes of the recording's picture. A grab during the ramp that shows step k was taken between k and
// k + 1 steps after the flash began; the middle of that, over the ramp's grabs.
function flashes(files) {
  const series = [];
  for (const file of files) {
    const text = run('ffmpeg', ['-nostdin', '-v', 'error', '-copyts', '-i', file, '-map', '0:v:0', '-vf',
      'signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-', '-f', 'null', '-']);
    let t = null;
    for (const line of text.split('\n')) {
      const pts = /pts_time:([-\d.]+)/.exec(line);
      const y = /YAVG=([\d.]+)/.exec(line);
      if (pts) t = Number(pts[1]);
      if (y && t !== null) series.push([t, Number(y[1])]);
    }
  }
  const low = Math.min(...series.map(([, y]) => y)), high = Math.max(...series.map(([, y]) => y));
  const step = (high - low) / kSteps;
  return edges(series, low + step / 2, 0.5).map((i) => {
    const estimates = [];
    for (let j = i; j < series.length && series[j][0] - series[i][0] < kFlash; j++) {
      const k = (series[j][1] - low) / step;
      if (k < kSteps - 0.5) estimates.push(series[j][0] - (Math.round(k) + 0.5) * kFlash / kSteps);
    }
    return estimates.length ? estimates.reduce((a, x) => a + x, 0) / estimates.length : series[i][0];
  });
}

// The beeps of the recording's sound: where the 1 kHz level over 5 ms first passes half the beeps' level.
// The samples are taken from their first time stamp on, one after the other, as a player plays them.
function beeps(files) {
  const series = [];
  for (const file of files) {
    const start = parseFloat(run('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'packet=pts_time',
      '-read_intervals', '%+#1', '-of', 'csv=p=0', file]).trim().split('\n')[0]);
    const raw = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-ar',
      String(kRate), '-f', 'f32le', '-'], { maxBuffer: 512 << 20 }).stdout;
    const pcm = new Float32Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 4));
    const win = Math.round(0.005 * kRate), hop = Math.round(0.001 * kRate);
    for (let i = 0; i + win <= pcm.length; i += hop) {
      let re = 0, im = 0;
      for (let k = 0; k < win; k++) {
        const phase = 2 * Math.PI * 1000 * k / kRate;
        re += pcm[i + k] * Math.cos(phase);
        im -= pcm[i + k] * Math.sin(phase);
      }
      // The level belongs to the window's end: the beep has then filled half of it at the crossing.
      series.push([start + (i + win / 2) / kRate, 2 * Math.hypot(re, im) / win]);
    }
  }
  const peak = series.reduce((m, [, v]) => Math.max(m, v), 0);
  return { times: edges(series, peak / 2, 0.5).map((i) => series[i][0]), end: series.length ? series.at(-1)[0] : 0 };
}

function trend(points) {
  const n = points.length;
  const mx = points.reduce((s, [x]) => s + x, 0) / n, my = points.reduce((s, [, y]) => s + y, 0) / n;
  let sxy = 0, sxx = 0;
  for (const [x, y] of points) { sxy += (x - mx) * (y - my); sxx += (x - mx) * (x - mx); }
  return sxx > 0 ? sxy / sxx : 0;
}

async function main() {
  const helpers = [];
  const display = await shared.startXvfb(['640x480x24'], helpers);
  children.push(...helpers);
  env.DISPLAY = display;
  const pulse = started(server.start(dir, env));
  if (!(await server.answers(dir, pulse))) {
    console.log(`FAIL the private sound server did not start:\n${server.log(dir)}`);
    return 1;
  }
  const clip = path.join(dir, 'clip.mkv');
  makeClip(clip, seconds + 2);
  const out = path.join(dir, 'out');

  // --verbose: the program's own lines (its "Consumer lag" discards among them) reach this script too.
  const peerArgs = [uiPeer, '--verbose', '--scenario', path.join(__dirname, 'flash-beep.json'), '--var', `out=${out}`,
    '--var', `hls=${hls}`, '--var', `milliseconds=${Math.round((seconds + 1.5) * 1000)}`, '--', recorder];
  const peer = started(spawn(process.execPath, peerArgs, { env, stdio: ['ignore', 'pipe', 'inherit'] }));
  let said = '';
  peer.stdout.on('data', (chunk) => { said += chunk.toString('utf8'); process.stdout.write(chunk); });
  const status = new Promise((resolve) => peer.once('exit', (code, signal) => resolve(code ?? signal)));
  const alive = () => peer.exitCode === null && peer.signalCode === null;
  const peerSaid = (text) => server.eventually(() => said.includes(text) || !alive(), (seconds + 30) * 1000)
    .then(() => said.includes(text));

  let player = null;
  if (check(await peerSaid('recording: the test plays the clip'), 'the recording starts') &&
      check(await server.eventually(() => server.defaultSink(env) === server.kLoopback),
        'the loopback device is the default output', server.defaultSink(env))) {
    const playerEnv = { ...env, SDL_AUDIODRIVER: 'pulseaudio', PULSE_LATENCY_MSEC: kPlayerLatency };
    player = started(spawn('ffplay', ['-v', 'error', '-autoexit', '-noborder', '-left', '0', '-top', '0', '-x', '640',
      '-y', '480', '-sync', 'audio', clip], { env: playerEnv, stdio: 'ignore' }));
  }
  if (check(await peerSaid('finished: the test ends the program'), 'the recording finishes')) {
    await server.eventually(() => server.defaultSink(env) !== server.kLoopback);
    const pid = server.childRunning(peer.pid, recorder);
    if (pid) process.kill(pid, 'SIGTERM');
  }
  check((await status) === 0, 'the recording scenario passes');
  if (player) try { player.kill('SIGTERM'); } catch (e) { /* ended */ }

  const files = hls ? [path.join(out, 'playlist.m3u8')]
    : fs.readdirSync(out).filter((f) => f.endsWith('.mp4')).sort((a, b) => parseInt(a) - parseInt(b))
      .map((f) => path.join(out, f));
  const audioFiles = hls ? files : files.map((f) => f.replace(/\.mp4$/, '.audio.ts'));
  const f = flashes(files);
  const b = beeps(audioFiles);
  check(f.length >= seconds / kPeriod - 3, `the picture shows the flashes (${f.length})`);
  const nearest = (t) => b.times.reduce((best, x) => (Math.abs(x - t) < Math.abs(best - t) ? x : best), Infinity) - t;
  const pairs = f.map((t) => [t, nearest(t)]);
  const paired = ([, d]) => Math.abs(d) < 0.4;
  // The flashes without a beep before the first that has one are sound missing at the start, those after the
  // last that has one sound missing at the end (both figures); in between none may lack its beep.
  const firstPaired = pairs.findIndex(paired);
  const lastPaired = pairs.length - 1 - [...pairs].reverse().findIndex(paired);
  const missingAtStart = firstPaired < 0 ? f.length : firstPaired;
  const missingAtEnd = firstPaired < 0 ? 0 : pairs.length - 1 - lastPaired;
  const unpaired = pairs.slice(Math.max(firstPaired, 0), lastPaired + 1).filter((p) => !paired(p));
  check(firstPaired >= 0 && unpaired.length === 0, 'from the first beep to the last, every flash has its beep',
    unpaired.map(([t]) => t.toFixed(2)).join(' '));
  const regularFrom = f.findIndex((t, i) => i + 2 < f.length && t >= f[0] + kSettle &&
    Math.abs(f[i + 1] - t - kPeriod) < kRegular && Math.abs(f[i + 2] - f[i + 1] - kPeriod) < kRegular);
  const settled = regularFrom < 0 ? [] : pairs.filter((p) => paired(p) && p[0] >= f[regularFrom]);
  const outside = settled.filter(([, d]) => d < kWindow[0] || d > kWindow[1]);
  const ms = (d) => `${(d * 1000).toFixed(1)}`;
  console.log(`offsets (ms, sound late positive): ${pairs.filter(paired).map(([, d]) => ms(d)).join(' ')}`);
  check(settled.length > 0 && outside.length === 0,
    `every pair once ffplay's picture has settled (${regularFrom >= 0 ? (f[regularFrom] - f[0]).toFixed(2) : '-'} s) lies within ${ms(kWindow[0])}..+${ms(kWindow[1])} ms`,
    outside.map(([t, d]) => `${t.toFixed(2)}: ${ms(d)}`).join(', '));
  const slope = settled.length > 2 ? trend(settled) * 60000 : 0;
  check(Math.abs(slope) < kMaxTrend, `the offset's trend is below ${kMaxTrend} ms a minute (${slope.toFixed(2)})`);
  const mean = (list) => list.reduce((sum, [, d]) => sum + d, 0) / Math.max(list.length, 1);
  const discards = (said.match(/Consumer lag/g) ?? []).length;
  console.log(`figures: length ${seconds} s, offset at the start ${ms(mean(settled.slice(0, 5)))} ms, at the end ` +
    `${ms(mean(settled.slice(-5)))} ms, trend ${slope.toFixed(2)} ms/min, flashes without sound at the start ` +
    `${missingAtStart} (${(missingAtStart * kPeriod).toFixed(2)} s), at the end ${missingAtEnd}, sound ends ` +
    `${(f.length ? b.end - f.at(-1) : 0).toFixed(2)} s after the last flash, play-through discards ${discards}`);
  await server.stop(pulse);
  return checks.failed > 0 ? 1 : 0;
}

main().then((status) => {
  console.log(`${checks.passed} passed, ${checks.failed} failed`);
  process.exit(status);
}, (e) => {
  console.log(`FAIL ${e.stack}`);
  process.exit(1);
});
