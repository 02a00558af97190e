'use strict';
// A long recording of the X display with the simulated microphone, driven like the UI drives it (started by
// scripts/soak, not by CTest). Once a second, on the whole second of the monotonic clock, a white window
// flashes over the black screen for 150 ms while the microphone's looping WAV beeps for the same 150 ms. Prints
// the program's resident memory each minute and ends with a table: memory at start and end, segments reported
// and on disk, the audio-video offset of every flash (within +45/-125 ms, audio ahead positive), dropped frames.
//   node soak.js RECORDER X11-FIXTURE MINUTES
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { run, programsFromArgs, recordingOptions, startFixture } = require('./peer.js');

const { recorder, fixture, rest: [minutesText] } = programsFromArgs();
const minutes = Number(minutesText ?? 120);
if (!(minutes > 0)) {
  console.error('soak: the number of minutes must be positive');
  process.exit(2);
}
const RATE = 44100, BEEP_S = 0.15;

// One second of mono 16-bit PCM: a 1 kHz beep of 150 ms, then silence.
function beepWav(file) {
  const frames = RATE;
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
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
const rssKb = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
const valuesAfter = (log, tag) => [...log.matchAll(new RegExp(`${tag}\\s*([0-9.]+)`, 'g'))].map((m) => Number(m[1]));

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
  const r = await start(recorder, env, { dropOutput: false });
  await r.ask({ type: 'recorder-init', payload: { recordingOptions: recordingOptions(out, { bitRate: 1000000 }) } },
    'recorder-initialized');
  check(await r.ask({ type: 'recorder-start' }, 'recorder-started'), 'recorder-started');
  const rssStart = rssKb(r.child.pid);
  console.log(`minute 0: resident ${(rssStart / 1024).toFixed(1)} MB`);

  // Flashes on every whole second of the monotonic clock, until the end.
  let flashing = true;
  const flasher = (async () => {
    while (flashing) {
      const t = monotonicSeconds();
      await sleep((Math.ceil(t) - t) * 1000);
      flash.stdin.write('map\n');
      await sleep(BEEP_S * 1000);
      flash.stdin.write('unmap\n');
    }
  })();
  const began = Date.now();
  for (let m = 1; m <= minutes; m++) {
    await sleep(began + m * 60000 - Date.now());
    console.log(`minute ${m}: resident ${(rssKb(r.child.pid) / 1024).toFixed(1)} MB, ` +
      `${r.count('hls-part-written')} segments reported`);
    // The log is kept only for the statistics lines.
    r.output.stdout = r.output.stdout.split('\n').filter((l) => l.includes('SamplesDropped')).join('\n');
  }
  const rssEnd = rssKb(r.child.pid);
  flashing = false;
  await flasher;
  check(await r.ask({ type: 'finish' }, 'recorder-finished', 60000), 'recorder-finished');
  check(r.count('error') === 0, 'no error');
  r.kill('SIGTERM');
  await r.exit();
  flash.stdin.end();

  const reported = r.count('hls-part-written');
  const onDisk = fs.readdirSync(out).filter((f) => f.endsWith('.ts')).length;
  const dropped = (kind) => [...r.output.stdout.matchAll(new RegExp(`${kind}SamplesDropped: (\\d+)`, 'g'))]
    .reduce((s, m) => s + Number(m[1]), 0);
  const playlist = path.join(out, 'playlist.m3u8');
  const log = spawnSync('ffmpeg', ['-nostdin', '-v', 'info', '-i', playlist, '-af', 'silencedetect=noise=-30dB:d=0.05',
    '-vf', 'blackdetect=d=0.05:pix_th=0.2', '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 1 << 30 }).stderr;
  const flashes = valuesAfter(log, 'black_end:');
  const tones = valuesAfter(log, 'silence_end:');
  const offsets = flashes.map((f) => tones.reduce((best, t) => (Math.abs(f - t) < Math.abs(best) ? f - t : best),
    Infinity) * 1000).filter((o) => Number.isFinite(o));
  const outside = offsets.filter((o) => o > 45 || o < -125);
  const sorted = [...offsets].sort((a, b) => a - b);
  const rewritten = JSON.parse(fs.readFileSync(env.OVREL_SIM_AUDIO_WORLD, 'utf8'));
  const hostClock = rewritten.devices.find((d) => d.name === 'Built-in Microphone')?.signal?.clock === 'host';

  console.log('\n| measure | value |\n|---|---|');
  console.log(`| minutes | ${minutes} |`);
  console.log(`| resident memory at start / end | ${(rssStart / 1024).toFixed(1)} / ${(rssEnd / 1024).toFixed(1)} MB |`);
  console.log(`| segments reported / on disk | ${reported} / ${onDisk} |`);
  console.log(`| flashes / beeps found | ${flashes.length} / ${tones.length} |`);
  if (sorted.length) {
    console.log(`| audio-video offset min / median / max | ${sorted[0].toFixed(1)} / ` +
      `${sorted[Math.floor(sorted.length / 2)].toFixed(1)} / ${sorted[sorted.length - 1].toFixed(1)} ms |`);
  }
  console.log(`| offsets outside +45/-125 ms | ${outside.length} |`);
  console.log(`| dropped video / audio buffers | ${dropped('video')} / ${dropped('audio')} |`);
  console.log('\noffset of every flash (s on the file\'s timeline: ms, audio ahead positive):');
  console.log(flashes.map((f, i) => `${f.toFixed(3)}: ${offsets[i]?.toFixed(1)}`).join('\n'));
  if (!hostClock) {
    console.log('\nnote: the simulated microphone does not play its WAV on the host clock (no "clock": "host" ' +
      'in the world it wrote back), so the beeps are not in phase with the flashes: the offsets above then ' +
      'measure that phase, not the recording.');
  }
  check(reported === onDisk, 'every segment on disk was reported', `${reported} reported, ${onDisk} on disk`);
  check(flashes.length > 0, 'flashes found in the recording');
  if (hostClock) check(outside.length === 0, 'every offset within +45/-125 ms', outside.join(' '));
});
