'use strict';
// Write failures in the middle of a recording, in both forms: a file system that fills up during the second
// segment (a small tmpfs, when this process may mount one), and a file-size limit, either one the program is
// started under and the first segment runs into, or one set on the running program that the second segment
// runs into. The program itself must turn the limit into failed writes (no SIGXFSZ death). Each time an
// "error" reaches the peer, then "recorder-finished"; the program does not crash and ends normally on SIGTERM;
// every segment reported before decodes; the log names the cause and the file. In the HLS form the playlist
// left behind is the final one (with its end tag) and lists exactly the reported segments.
//   node disk-full.js RECORDER X11-FIXTURE full|limit
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { run, programsFromArgs, recordingOptions, ffmpegErrors, packetCount } = require('./peer.js');

const { recorder, fixture, rest: [mode] } = programsFromArgs();

function mount(dir, size) {
  return spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dir], { stdio: 'ignore' }).status === 0;
}
function remount(dir, size) {
  return spawnSync('mount', ['-o', `remount,size=${size}`, dir], { stdio: 'ignore' }).status === 0;
}
function unmount(dir) { spawnSync('umount', [dir], { stdio: 'ignore' }); }
function usedBytes(dir) {
  return fs.readdirSync(dir).reduce((s, f) => s + fs.statSync(path.join(dir, f)).size, 0);
}

// The HLS form's folder after the end: a final playlist listing exactly the reported segments, and no other
// segment file.
function checkPlaylist(check, name, out, reported) {
  const names = reported.map((f) => path.basename(f));
  const playlist = path.join(out, 'playlist.m3u8');
  const text = fs.existsSync(playlist) ? fs.readFileSync(playlist, 'utf8') : '';
  if (names.length === 0) {
    check(text === '', `${name}: no playlist without a reported segment`, text);
  } else {
    check(text.endsWith('\n#EXT-X-ENDLIST') && text.includes('#EXT-X-PLAYLIST-TYPE:VOD\n'),
      `${name}: the playlist is the final one`, JSON.stringify(text.slice(-80)));
    const listed = text.split('\n').filter((l) => l !== '' && !l.startsWith('#'));
    check(JSON.stringify(listed) === JSON.stringify(names), `${name}: the playlist lists the reported segments`,
      `${listed} vs ${names}`);
  }
  // What was written of a failed segment may stay (cut back after its last whole access unit) unless the
  // playlist needed its space.
  for (const f of fs.readdirSync(out).filter((f) => /^[0-9]+\.ts$/.test(f) && !names.includes(f))) {
    check(ffmpegErrors(path.join(out, f)) === '', `${name}: the unreported ${f} left behind decodes`);
  }
}

// The segments each recording reported, by folder.
const reportedBy = new Map();
const reportedIn = (out) => reportedBy.get(out) ?? [];

// Ends the recording with a write failure and checks what the UI and the log saw.
async function failingRecording({ check, start, name, out, form, env, wrap, cause, onFirstPart }) {
  const r = await start(recorder, env, { wrap });
  await r.ask({ type: 'recorder-init', payload: { recordingOptions: recordingOptions(out, { hls: form === 'hls' }) } },
    'recorder-initialized');
  check(await r.ask({ type: 'recorder-start' }, 'recorder-started'), `${name}: recorder-started`);
  if (onFirstPart) {
    const first = await r.next('hls-part-written', { timeout: 20000 });
    check(first !== null, `${name}: a first segment`);
    onFirstPart(first, r);
  }
  const error = await r.next('error', { timeout: 15000 });
  check(error !== null, `${name}: an "error" reaches the peer`);
  const finished = error && await r.next('recorder-finished', { from: error.index, timeout: 20000 });
  check(finished !== null, `${name}: then "recorder-finished"`);
  if (error) console.log(`${name}: error ${JSON.stringify(error.payload)}`);
  const reported = r.frames.filter((f) => f.type === 'hls-part-written').map((f) => f.payload.filePath);
  reportedBy.set(out, reported);
  for (const file of reported) {
    check(ffmpegErrors(file) === '', `${name}: reported ${path.basename(file)} decodes`, ffmpegErrors(file));
  }
  const log = r.output.stdout + r.output.stderr;
  const line = log.split('\n').find((l) => l.includes(cause)) ?? '';
  check(line !== '', `${name}: the log names the cause ("${cause}")`);
  check(/\/[0-9]+\.(ts|mp4|audio\.ts)\b/.test(line) && line.includes(out),
    `${name}: the same log line names the file`, line.slice(0, 300));
  if (form === 'hls') checkPlaylist(check, name, out, reported);
  check(r.exitStatus === null, `${name}: the program is still running`, r.exitStatus);
  r.kill('SIGTERM');
  check(await r.exit() === 0, `${name}: ends with status 0 on SIGTERM`, r.exitStatus);
  await r.close();
}

run(async ({ runDir, check, display, recorder: start }) => {
  const disp = await display('640x480x24', fixture, [['--title', 'Moving', '--size', '320x240', '--animate', '30']]);
  const env = { ...process.env, DISPLAY: disp, TMPDIR: runDir };

  for (const form of mode === 'full' ? ['hls', 'mp4'] : []) {
    // A file system that fills up in the middle of the second segment.
    const out = path.join(runDir, `full-${form}`);
    fs.mkdirSync(out);
    if (!mount(out, '64m')) {
      console.log(`${form}: cannot mount a tmpfs here (not root?); only the file-size limit cases run`);
      continue;
    }
    try {
      await failingRecording({ check, start, name: `${form}, disk full`, out, form, env,
        cause: 'No space left on device', onFirstPart: () => {
          // Room for half a segment more than is written now.
          const used = usedBytes(out);
          const size = Math.ceil((used * 1.5) / 4096) * 4096;
          check(remount(out, size), `${form}: the file system shrunk to ${size} bytes`);
        } });
    } finally {
      unmount(out);
    }
  }

  for (const form of mode === 'limit' ? ['hls', 'mp4'] : []) {
    // Started under a limit of 100 KiB per file, which the first segment's file reaches.
    let out = path.join(runDir, `limit-${form}`);
    fs.mkdirSync(out);
    await failingRecording({ check, start, name: `${form}, file-size limit`, out, form, env,
      wrap: ['bash', '-c', 'ulimit -f 100 && exec "$0" "$@"'], cause: 'File too large' });

    // A limit set on the running program once the first segment is out: the second runs into it, the first
    // stays as it was reported.
    out = path.join(runDir, `limit-later-${form}`);
    fs.mkdirSync(out);
    let first = null;
    let firstSize = 0;
    const name = `${form}, file-size limit set while recording`;
    await failingRecording({ check, start, name, out, form, env, cause: 'File too large',
      onFirstPart: (part, r) => {
        first = part.payload.filePath;
        firstSize = fs.statSync(first).size;
        const limit = Math.floor(firstSize / 2);
        const set = spawnSync('prlimit', ['--pid', String(r.child.pid), `--fsize=${limit}:unlimited`]);
        check(set.status === 0, `${name}: a limit of ${limit} bytes per file set`, String(set.stderr));
      } });
    if (first) {
      check(fs.statSync(first).size === firstSize, `${name}: the first segment is untouched`);
    }
    if (form === 'mp4') {
      // The open segment keeps its video: its file is completed and reported.
      const open = path.join(out, '1.mp4');
      check(reportedIn(out).includes(open), `${name}: the open segment is reported`, reportedIn(out));
      // Up to the first file that could grow no further (its own, or the audio file beside it).
      const frames = fs.existsSync(open) ? packetCount(open, 'v:0') : 0;
      check(frames >= 15, `${name}: the open segment holds the video up to the limit`, `${frames} frames`);
    }
  }
});
