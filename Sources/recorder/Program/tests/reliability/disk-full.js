'use strict';
// Write failures in the middle of a recording, in both forms: a file system that fills up during the second
// segment (a small tmpfs, when this process may mount one), and a file-size limit (SIGXFSZ ignored) that the
// first segment runs into. Each time an "error" reaches the peer, then "recorder-finished"; the program does
// not crash and ends normally on SIGTERM; every segment reported before decodes; the log names the cause and
// the file.
//   node disk-full.js RECORDER X11-FIXTURE full|limit
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { run, programsFromArgs, recordingOptions, ffmpegErrors } = require('./peer.js');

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

// Ends the recording with a write failure and checks what the UI and the log saw.
async function failingRecording({ check, sleep, start, name, out, form, env, wrap, cause, onFirstPart }) {
  const r = await start(recorder, env, { wrap });
  await r.ask({ type: 'recorder-init', payload: { recordingOptions: recordingOptions(out, { hls: form === 'hls' }) } },
    'recorder-initialized');
  check(await r.ask({ type: 'recorder-start' }, 'recorder-started'), `${name}: recorder-started`);
  if (onFirstPart) {
    const first = await r.next('hls-part-written', { timeout: 20000 });
    check(first !== null, `${name}: a first segment`);
    onFirstPart(first);
  }
  const error = await r.next('error', { timeout: 15000 });
  check(error !== null, `${name}: an "error" reaches the peer`);
  const finished = error && await r.next('recorder-finished', { from: error.index, timeout: 20000 });
  check(finished !== null, `${name}: then "recorder-finished"`);
  if (error) console.log(`${name}: error ${JSON.stringify(error.payload)}`);
  const reported = r.frames.filter((f) => f.type === 'hls-part-written').map((f) => f.payload.filePath);
  for (const file of reported) {
    check(ffmpegErrors(file) === '', `${name}: reported ${path.basename(file)} decodes`, ffmpegErrors(file));
  }
  const log = r.output.stdout + r.output.stderr;
  const line = log.split('\n').find((l) => l.includes(cause)) ?? '';
  check(line !== '', `${name}: the log names the cause ("${cause}")`);
  check(/\/[0-9]+\.(ts|mp4|audio\.ts)\b/.test(line) && line.includes(out),
    `${name}: the same log line names the file`, line.slice(0, 300));
  check(r.exitStatus === null, `${name}: the program is still running`, r.exitStatus);
  r.kill('SIGTERM');
  check(await r.exit() === 0, `${name}: ends with status 0 on SIGTERM`, r.exitStatus);
  await r.close();
}

run(async ({ runDir, check, sleep, display, recorder: start }) => {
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
      await failingRecording({ check, sleep, start, name: `${form}, disk full`, out, form, env,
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
    // A limit of 100 KiB per file, which the first segment's file reaches.
    const out = path.join(runDir, `limit-${form}`);
    fs.mkdirSync(out);
    await failingRecording({ check, sleep, start, name: `${form}, file-size limit`, out, form, env,
      wrap: ['bash', '-c', 'ulimit -f 100 && trap "" XFSZ && exec "$0" "$@"'], cause: 'File too large' });
  }
});
