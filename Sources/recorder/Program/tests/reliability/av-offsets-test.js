'use strict';
// The soak run's reading of audio-video offsets (av-offsets.js) on files ffmpeg makes with known ones: flashes
// on a black screen and beeps in silence, one beep 50 ms after its flash and one 20 ms before, and a stream
// with damaged packets whose decoding errors must be reported.
//   node av-offsets-test.js [ARGS...]    (the arguments the other reliability scripts get are ignored)
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { run } = require('./peer.js');
const { analyse } = require('./av-offsets.js');

const ffmpeg = (args) => spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { encoding: 'utf8' });

run(async ({ runDir, check }) => {
  // Lossless, so that the onsets are where the expressions put them. The last flash runs to the end of the file.
  const synced = path.join(runDir, 'synced.mkv');
  const made = ffmpeg(['-f', 'lavfi', '-i',
    "color=black:s=64x48:r=30:d=4,drawbox=enable='between(t,1,1.15)+gte(t,3)':c=white:t=fill",
    '-f', 'lavfi', '-i', "aevalsrc='0.5*sin(2*PI*1000*t)*(between(t,1.05,1.2)+between(t,2.98,3.13))':s=44100:d=4",
    '-c:v', 'ffv1', '-c:a', 'pcm_s16le', synced]);
  if (!check(made.status === 0, 'ffmpeg made the file with known offsets', made.stderr)) return;
  const m = analyse(synced);
  const near = (got, want, within) => got.length === want.length && got.every((v, i) => Math.abs(v - want[i]) <= within);
  check(near(m.flashes, [1, 3], 0.001), 'a flash at 1 s and one at 3 s', JSON.stringify(m.flashes));
  // Audio 50 ms behind its flash is negative, 20 ms ahead positive.
  check(near(m.offsets, [-0.05, 0.02], 0.001), 'offsets -50 ms and +20 ms', JSON.stringify(m.offsets));
  check(m.ffmpegErrors === '', 'no decoding error in a sound file', m.ffmpegErrors);

  // A transport stream with the payload of 20 packets in its middle overwritten (headers kept).
  const damaged = path.join(runDir, 'damaged.ts');
  const encoded = ffmpeg(['-f', 'lavfi', '-i', 'testsrc=s=160x120:r=30:d=4', '-c:v', 'libx264', '-f', 'mpegts',
    damaged]);
  if (!check(encoded.status === 0, 'ffmpeg made a transport stream', encoded.stderr)) return;
  const bytes = fs.readFileSync(damaged);
  const first = Math.floor(bytes.length / 2 / 188) * 188;
  for (let p = first; p < first + 20 * 188; p += 188) {
    for (let i = p + 8; i < p + 188; i++) bytes[i] = (i * 37) & 0xff;
  }
  fs.writeFileSync(damaged, bytes);
  check(analyse(damaged).ffmpegErrors !== '', 'the damaged stream\'s decoding errors are reported');
});
