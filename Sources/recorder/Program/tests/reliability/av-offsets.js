'use strict';
// Audio-video offsets of a recording of white flashes over a black screen and beeps in silence, read back by
// ffmpeg on the file's own timeline, the way the capture tests' sync probe (Capture/tests/AvSyncProbe.h) reads
// them: a flash starts where blackdetect ends a black stretch, a beep where silencedetect ends a silence. The
// offset of a flash is its start minus the start of the nearest beep, so audio ahead of video is positive.
// One decode: the errors ffmpeg reports while decoding come from the same pass (its level-tagged log). A black
// stretch or a silence that runs to the end of the file ends there too: a recording to be measured ends white.
//   node av-offsets.js FILE-OR-PLAYLIST     prints {flashes, tones, offsets, ffmpegErrors} as JSON (seconds)
const { spawnSync } = require('child_process');

const FILTERS = ['-af', 'silencedetect=noise=-30dB:d=0.05', '-vf', 'blackdetect=d=0.05:pix_th=0.2'];

// The values after `tag` on each line of ffmpeg's filter log ("silence_end: 1.23 | ...", "black_end:1.23 ...").
function valuesAfter(log, tag) {
  const values = [];
  for (const line of log.split(/[\r\n]/)) {
    for (let at = line.indexOf(tag); at >= 0; at = line.indexOf(tag, at + tag.length)) {
      values.push(Number.parseFloat(line.slice(at + tag.length)));
    }
  }
  return values.filter(Number.isFinite);
}

// Each flash against the nearest beep, in seconds (NaN when there is no beep at all).
function pair(flashes, tones) {
  return flashes.map((flash) => tones.reduce((best, tone) =>
    (Number.isNaN(best) || Math.abs(flash - tone) < Math.abs(best) ? flash - tone : best), NaN));
}

function analyse(file) {
  const result = spawnSync('ffmpeg', ['-nostdin', '-nostats', '-v', 'level+info', '-i', file, ...FILTERS,
    '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 1 << 30 });
  if (result.error) throw new Error(`ffmpeg: ${result.error.message}`);
  const log = result.stderr;
  // "[error] ..." or, from a component, "[h264 @ 0x...] [error] ...".
  const ffmpegErrors = log.split('\n').filter((l) => /^(\[[^\]]*\] )?\[(error|fatal|panic)\]/.test(l))
    .join('\n');
  const flashes = valuesAfter(log, 'black_end:');
  const tones = valuesAfter(log, 'silence_end: ');
  return { flashes, tones, offsets: pair(flashes, tones), ffmpegErrors: result.status === 0 ? ffmpegErrors :
    `${ffmpegErrors}\nffmpeg exited with ${result.status}`.trim() };
}

module.exports = { analyse, pair, valuesAfter };

if (require.main === module) {
  if (process.argv.length !== 3) {
    console.error('usage: node av-offsets.js FILE-OR-PLAYLIST');
    process.exit(2);
  }
  console.log(JSON.stringify(analyse(process.argv[2])));
}
