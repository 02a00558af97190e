'use strict';
// A long recording of the X display with the simulated microphone, driven like the UI drives it (started by
// scripts/soak, not by CTest). The microphone loops a WAV on the host clock (its "clock": "host"): a 150 ms
// 1 kHz beep every 1.01 s of the monotonic clock, no whole number of frames, so that the flashes fall at every
// point between two screen grabs. At each beep a white window flashes over the black screen for as long.
// Prints the program's resident memory each minute and ends with a table: memory at start and end, segments
// reported and on disk, the audio-video offset of every flash against its beep (ffmpeg's reading of the
// recorded segments, av-offsets.js; audio ahead of video is positive; within +45/-125 ms), dropped frames.
//   node soak.js RECORDER X11-FIXTURE MINUTES
const fs = require('fs');
const path = require('path');
const { run, programsFromArgs, recordingOptions, startFixture, statusKb } = require('./peer.js');
const { analyse } = require('./av-offsets.js');

const { recorder, fixture, rest: [minutesText] } = programsFromArgs();
const minutes = Number(minutesText ?? 120);
if (!(minutes > 0)) {
  console.error('soak: the number of minutes must be positive');
  process.exit(2);
}
const RATE = 44100, BEEP_S = 0.15, LOOP_FRAMES = 44541; // the loop: 1.01 s
const AHEAD_MS = 45, BEHIND_MS = -125;

// The loop of mono 16-bit PCM: a 1 kHz beep of 150 ms, then silence.
function beepWav(file) {
  const data = Buffer.alloc(LOOP_FRAMES * 2);
  for (let i = 0; i < LOOP_FRAMES; i++) {
    const v = i < BEEP_S * RATE ? 0.5 * Math.sin(2 * Math.PI * 1000 * i / RATE) : 0;
    data.writeInt16LE(Math.round(v * 32767), i * 2);
  }
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVEfmt ', 8); h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(RATE, 24); h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32); h.writeUInt16LE(16, 34); h.write('data', 36); h.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([h, data]));
}

const monotonicSeconds = () => Number(process.hrtime.bigint()) / 1e9;
// The first beep of the loop at or after host time t (seconds): the loop's frame 0 is where the host clock's
// frame count is a whole number of loops.
const beepAtOrAfter = (t) => Math.ceil(t * RATE / LOOP_FRAMES) * LOOP_FRAMES / RATE;

run(async ({ runDir, check, sleep, display, recorder: start }) => {
  const disp = await display('640x480x24', fixture);
  const env = { ...process.env, DISPLAY: disp, TMPDIR: runDir, OVREL_SIM_AUDIO_WORLD: path.join(runDir, 'world.json') };
  const flash = await startFixture(fixture, ['--size', '640x480', '--pos', '0,0', '--color', 'ffffff', '--unmapped'], env);
  flash.stdout.on('data', () => {}); // its "ok" answers

  // The simulated world as the program writes it, with the microphone playing the beep loop on the host clock.
  const primer = await start(recorder, env);
  await primer.ask({ type: 'check-install-internal-audio' }, 'check-install-internal-audio');
  primer.kill('SIGTERM');
  await primer.exit();
  const world = JSON.parse(fs.readFileSync(env.OVREL_SIM_AUDIO_WORLD, 'utf8'));
  const wav = path.join(runDir, 'beep.wav');
  beepWav(wav);
  const mic = world.devices.find((d) => d.name === 'Built-in Microphone');
  mic.signal = { type: 'wav', path: wav, loop: true, clock: 'host' };
  fs.writeFileSync(env.OVREL_SIM_AUDIO_WORLD, JSON.stringify(world));

  const out = path.join(runDir, 'out');
  fs.mkdirSync(out);
  const r = await start(recorder, env);
  await r.ask({ type: 'recorder-init', payload: { recordingOptions: recordingOptions(out, { bitRate: 1000000 }) } },
    'recorder-initialized');
  check(await r.ask({ type: 'recorder-start' }, 'recorder-started'), 'recorder-started');
  const rssStart = statusKb(r.child.pid, 'VmRSS');
  console.log(`minute 0: resident ${(rssStart / 1024).toFixed(1)} MB`);

  // A flash at every beep until the end. The command goes out on the beep's moment of the host clock (a timer
  // wakes the script a little early, the rest is waited out); a beep the script woke too late for gets no
  // flash, so that the offsets measure the recording, not this script.
  const late = [];
  let skipped = 0;
  const flashAt = async (at) => {
    await sleep((at - monotonicSeconds()) * 1000 - 5);
    if (monotonicSeconds() > at + 0.002) return false;
    while (monotonicSeconds() < at) { /* the last few milliseconds */ }
    flash.stdin.write('map\n');
    late.push((monotonicSeconds() - at) * 1000);
    return true;
  };
  let flashing = true;
  const flasher = (async () => {
    while (flashing) {
      if (await flashAt(beepAtOrAfter(monotonicSeconds() + 0.02))) {
        await sleep(BEEP_S * 1000);
        flash.stdin.write('unmap\n');
      } else {
        skipped++;
      }
    }
  })();
  const began = Date.now();
  for (let m = 1; m <= minutes; m++) {
    await sleep(began + m * 60000 - Date.now());
    console.log(`minute ${m}: resident ${(statusKb(r.child.pid, 'VmRSS') / 1024).toFixed(1)} MB, ` +
      `${r.count('hls-part-written')} segments reported`);
    // The log is kept only for the statistics lines.
    r.output.stdout = r.output.stdout.split('\n').filter((l) => l.includes('SamplesDropped')).join('\n');
  }
  const rssEnd = statusKb(r.child.pid, 'VmRSS');
  flashing = false;
  await flasher;
  // The last flash stays on to the end: a black stretch running to the end of the file would end there too,
  // which is no flash.
  while (!(await flashAt(beepAtOrAfter(monotonicSeconds() + 0.02)))) skipped++;
  await sleep(600);
  check(await r.ask({ type: 'finish' }, 'recorder-finished', 60000), 'recorder-finished');
  check(r.count('error') === 0, 'no error');
  r.kill('SIGTERM');
  await r.exit();
  flash.stdin.end();

  const reported = r.count('hls-part-written');
  const onDisk = fs.readdirSync(out).filter((f) => f.endsWith('.ts')).length;
  const dropped = (kind) => [...r.output.stdout.matchAll(new RegExp(`${kind}SamplesDropped: (\\d+)`, 'g'))]
    .reduce((s, m) => s + Number(m[1]), 0);
  const m = analyse(path.join(out, 'playlist.m3u8'));
  const offsets = m.offsets.map((o) => o * 1000);
  const outside = m.flashes.map((f, i) => ({ at: f, ms: offsets[i] }))
    .filter(({ ms }) => !(ms <= AHEAD_MS && ms >= BEHIND_MS));
  const sorted = offsets.filter(Number.isFinite).sort((a, b) => a - b);
  const ms = (v) => `${v >= 0 ? '+' : ''}${v.toFixed(1)}`;
  const sortedLate = [...late].sort((a, b) => a - b);

  console.log('\n| measure | value |\n|---|---|');
  console.log(`| minutes | ${minutes} |`);
  console.log(`| resident memory at start / end | ${(rssStart / 1024).toFixed(1)} / ${(rssEnd / 1024).toFixed(1)} MB |`);
  console.log(`| segments reported / on disk | ${reported} / ${onDisk} |`);
  console.log(`| flashes shown / found in the file; beeps found | ${late.length} / ${m.flashes.length}; ` +
    `${m.tones.length} |`);
  if (sorted.length) {
    console.log(`| audio-video offset, flash start minus beep start (audio ahead positive): min / median / max | ` +
      `${ms(sorted[0])} / ${ms(sorted[Math.floor(sorted.length / 2)])} / ${ms(sorted[sorted.length - 1])} ms |`);
  }
  console.log(`| offsets outside +${AHEAD_MS}/${BEHIND_MS} ms | ${outside.length}` +
    `${outside.length ? `: ${outside.map(({ at, ms: o }) => `${ms(o)} ms at ${at.toFixed(3)} s`).join(', ')}` : ''} |`);
  console.log(`| dropped video / audio buffers | ${dropped('video')} / ${dropped('audio')} |`);
  console.log(`| decoding errors (ffmpeg) | ${m.ffmpegErrors ? m.ffmpegErrors.split('\n').length : 0} |`);
  if (sortedLate.length) {
    console.log(`| flash commands late, median / max (beeps skipped) | ${sortedLate[Math.floor(sortedLate.length / 2)]
      .toFixed(2)} / ${sortedLate[sortedLate.length - 1].toFixed(2)} ms (${skipped}) |`);
  }
  if (m.ffmpegErrors) console.log(`\nffmpeg:\n${m.ffmpegErrors.split('\n').slice(0, 20).join('\n')}`);
  check(reported === onDisk, 'every segment on disk was reported', `${reported} reported, ${onDisk} on disk`);
  check(m.flashes.length > 0, 'flashes found in the recording');
  check(m.flashes.length >= late.length - 1, 'every flash shown is in the recording',
    `${late.length} shown, ${m.flashes.length} found`);
  check(outside.length === 0, `every offset within +${AHEAD_MS}/${BEHIND_MS} ms`, `${outside.length} outside`);
  check(m.ffmpegErrors === '', 'the recording decodes without an error', m.ffmpegErrors.split('\n')[0]);
});
