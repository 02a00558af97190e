'use strict';
// Every numeric field of "recorder-init" at its extremes (0, negative, 2^31, 2^53, 1e300), each in a program of
// its own driven as the UI drives it: the answer is an "error", a recording bounded by the display (its segment
// decodes and is no larger than the screen), or, for a value no 64-bit integer holds, the message dropped. In every
// case the program stays alive, answers the next command and ends cleanly, and its peak memory stays within twice
// that of a normal recording.
//   node outsized-values.js RECORDER X11-FIXTURE
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { run, programsFromArgs, recordingOptions, ffmpegErrors, statusKb } = require('./peer.js');

const { recorder, fixture } = programsFromArgs();
const SCREEN = { width: 640, height: 480 };
const RECORD_MS = 1500;
const PARALLEL = 5;

const EXTREMES = [['0', 0], ['negative', -1], ['2^31', 2 ** 31], ['2^53', 2 ** 53], ['1e300', 1e300]];

// What each field makes of the extremes above (or of its own values), in their order: an "error", a recording
// ("rec") or the message dropped ("drop", a value no 64-bit integer or display identifier holds).
const crop = { X: 0, Y: 0, Width: 320, Height: 240 };
const fields = [
  ['fps', (o, v) => { o.fps = v; }, ['error', 'error', 'rec', 'rec', 'drop']],
  // Below 2^31, so that the frame duration 1/fps still exists: the rate is what bounds the memory.
  ['fps', (o, v) => { o.fps = v; }, ['rec'], [['2e9', 2e9]]],
  ['width', (o, v) => { o.width = v; }, ['error', 'error', 'rec', 'rec', 'drop']],
  ['height', (o, v) => { o.height = v; }, ['error', 'error', 'rec', 'rec', 'drop']],
  // Camera only without a camera: the screen is recorded, within the display as any screen recording.
  ['camera-less width', (o, v) => { o.camOnly = true; delete o.videoDeviceId; o.width = v; },
    ['error', 'error', 'rec', 'rec', 'drop']],
  ['camera-less height', (o, v) => { o.camOnly = true; delete o.videoDeviceId; o.height = v; },
    ['error', 'error', 'rec', 'rec', 'drop']],
  // The camera's pictures are scaled to the size asked for: what the encoder cannot take is refused.
  ['camera width', (o, v) => { o.camOnly = true; o.videoDeviceId = 'Synthetic Camera'; o.width = v; },
    ['error', 'error', 'error', 'error', 'drop']],
  ['camera height', (o, v) => { o.camOnly = true; o.videoDeviceId = 'Synthetic Camera'; o.height = v; },
    ['error', 'error', 'error', 'error', 'drop']],
  ['avgBitRate', (o, v) => { o.avgBitRate = v; }, ['rec', 'rec', 'rec', 'rec', 'drop']],
  ['avgBitRate (mp4)', (o, v) => { o.doNativeHls = false; o.avgBitRate = v; }, ['rec', 'rec', 'rec', 'rec', 'drop']],
  ['displayId', (o, v) => { o.displayId = v; }, ['error', 'drop', 'error', 'drop', 'drop']],
  ['cropRect.X', (o, v) => { o.cropRect = { ...crop, X: v }; }, ['rec', 'rec', 'error', 'error', 'drop']],
  ['cropRect.Y', (o, v) => { o.cropRect = { ...crop, Y: v }; }, ['rec', 'rec', 'error', 'error', 'drop']],
  ['cropRect.Width', (o, v) => { o.cropRect = { ...crop, Width: v }; }, ['error', 'error', 'rec', 'rec', 'drop']],
  ['cropRect.Height', (o, v) => { o.cropRect = { ...crop, Height: v }; }, ['error', 'error', 'rec', 'rec', 'drop']],
];

// The width and height of the first video stream of a file, or null.
function videoSize(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height',
    '-of', 'csv=p=0', file], { encoding: 'utf8' });
  const m = r.stdout.trim().match(/^(\d+),(\d+)/);
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
}

run(async ({ runDir, check, sleep, display, recorder: start }) => {
  const disp = await display(`${SCREEN.width}x${SCREEN.height}x24`, fixture,
    [['--title', 'Moving', '--size', '320x240', '--animate', '30']]);
  const env = { ...process.env, DISPLAY: disp, TMPDIR: runDir };
  let n = 0;

  // One program: init with the options, record a moment when it was initialised, finish, end. What happened,
  // the program's peak memory (kB) and the video files it wrote.
  const attempt = async (options) => {
    const out = path.join(runDir, `out${n++}`);
    fs.mkdirSync(out);
    const r = await start(recorder, env, { dropOutput: false });
    const from = r.frames.length;
    r.send({ type: 'recorder-init', payload: { recordingOptions: { ...options, outputPath: out } } });
    await r.waitFor(() => r.frames.slice(from).some((f) => f.type === 'recorder-initialized' || f.type === 'error') ||
      r.exitStatus !== null, 5000);
    const answer = r.frames.slice(from).find((f) => f.type === 'recorder-initialized' || f.type === 'error');
    const result = { outcome: answer ? (answer.type === 'error' ? 'error' : 'rec') : 'drop', files: [], notes: [] };
    if (result.outcome === 'rec') {
      if (!(await r.ask({ type: 'recorder-start' }, 'recorder-started', 10000))) result.notes.push('no recorder-started');
      await sleep(RECORD_MS);
      if (!(await r.ask({ type: 'finish' }, 'recorder-finished', 20000))) result.notes.push('no recorder-finished');
    }
    // Alive and serving: the next command is answered.
    if (!(await r.ask({ type: 'check-install-internal-audio' }, 'check-install-internal-audio', 5000))) {
      result.notes.push(`the next command went unanswered (exit ${r.exitStatus})`);
    }
    result.peakKb = r.exitStatus === null ? statusKb(r.child.pid, 'VmHWM') : NaN;
    r.kill('SIGTERM');
    result.exit = await r.exit();
    await r.close();
    result.files = fs.readdirSync(out).filter((f) => /^\d+\.(ts|mp4)$/.test(f)).map((f) => path.join(out, f));
    return result;
  };

  const normal = () => recordingOptions('', { ...SCREEN });
  const baseline = await attempt(normal());
  check(baseline.outcome === 'rec' && baseline.notes.length === 0 && Number.isFinite(baseline.peakKb),
    'a normal recording', baseline.notes.join('; '));
  console.log(`a normal recording peaks at ${(baseline.peakKb / 1024).toFixed(1)} MB`);

  const cases = [];
  for (const [field, set, outcomes, values = EXTREMES] of fields) {
    values.forEach(([label, value], i) => cases.push({ name: `${field} ${label}`, set, value, expected: outcomes[i] }));
  }
  const pending = [...cases];
  const worker = async () => {
    for (let c = pending.shift(); c; c = pending.shift()) {
      const options = normal();
      c.set(options, c.value);
      const r = await attempt(options);
      const mb = (r.peakKb / 1024).toFixed(1);
      console.log(`${c.name}: ${r.outcome}, peak ${mb} MB, ${r.files.map((f) => JSON.stringify(videoSize(f))).join(' ')}`);
      check(r.outcome === c.expected, `${c.name}: ${c.expected}`, `${r.outcome}`);
      check(r.notes.length === 0 && r.exit === 0, `${c.name}: alive, serving, a clean end`,
        `${r.notes.join('; ')} exit ${r.exit}`);
      check(r.peakKb <= 2 * baseline.peakKb, `${c.name}: peak memory within twice a normal recording's`, `${mb} MB`);
      if (r.outcome === 'rec') {
        const screen = !(options.camOnly && 'videoDeviceId' in options);
        check(r.files.length > 0, `${c.name}: a segment was written`);
        for (const file of r.files) {
          check(ffmpegErrors(file) === '', `${c.name}: ${path.basename(file)} decodes`, ffmpegErrors(file));
          const size = videoSize(file);
          check(size && (!screen || (size.width <= SCREEN.width && size.height <= SCREEN.height)),
            `${c.name}: ${path.basename(file)} is within the screen`, JSON.stringify(size));
        }
      }
    }
  };
  await Promise.all(Array.from({ length: PARALLEL }, worker));
});
