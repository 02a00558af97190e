'use strict';
// A UI that stops reading the program's standard output (a busy or stopped UI; it reads it through a pipe):
// two HLS recordings of one display run side by side and get the same burst of queries, one read as usual, the
// other's standard output left unread for 60 s from just before the burst, whose log lines fill the pipe. The
// unread one goes on as if read: every query is answered and every "hls-part-written" arrives during the stop,
// its memory stays within 1.5x of the other's, its video has no gap beyond the frames it counts as dropped, and
// its log, kept meanwhile, reaches the reader once it reads again. (The burst is well inside what the log
// keeps, so that every statistics line arrives; the unit tests of the log cover what it drops.)
//   node stopped-reader.js RECORDER X11-FIXTURE [SECONDS]
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { run, programsFromArgs, recordingOptions, statusKb } = require('./peer.js');

const { recorder, fixture, rest } = programsFromArgs();
const STOP_SECONDS = Number(rest[0] ?? 60);
const QUERIES = 1500; // about 350 kB of log: several times what the pipe and the reader's buffer hold
const FPS = 30;

// Presentation times (seconds) of the video frames of the segments, in order.
function videoTimes(files) {
  const times = [];
  for (const f of files) {
    const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'packet=pts_time',
      '-of', 'csv=p=0', f], { encoding: 'utf8' });
    for (const l of r.stdout.split('\n')) {
      const t = parseFloat(l);
      if (Number.isFinite(t)) times.push(t);
    }
  }
  return times.sort((a, b) => a - b);
}

// Frames missing from a timeline of a constant rate: each step longer than one frame counts its extra frames.
function missingFrames(times) {
  let missing = 0;
  for (let i = 1; i < times.length; i++) missing += Math.max(0, Math.round((times[i] - times[i - 1]) * FPS) - 1);
  return missing;
}

const sum = (text, re) => [...text.matchAll(re)].reduce((s, m) => s + Number(m[1]), 0);
const count = (text, re) => [...text.matchAll(re)].length;

run(async ({ runDir, check, display, sleep, recorder: rec }) => {
  const disp = await display('640x480x24', fixture, [['--title', 'Busy window', '--size', '320x240', '--animate', '30']]);
  const side = {};
  for (const name of ['read', 'unread']) {
    const out = path.join(runDir, name);
    const tmp = path.join(runDir, `${name}-tmp`);
    fs.mkdirSync(out);
    fs.mkdirSync(tmp);
    const r = await rec(recorder, { ...process.env, DISPLAY: disp, TMPDIR: tmp, HOME: tmp });
    side[name] = { r, out, rss: [] };
  }
  for (const { r, out } of Object.values(side)) {
    check(await r.ask({ type: 'recorder-init', payload: { recordingOptions: recordingOptions(out, { fps: FPS }) } },
      'recorder-initialized'), 'recorder-initialized');
    check(await r.ask({ type: 'recorder-start' }, 'recorder-started'), 'recorder-started');
  }
  await sleep(2000);

  const u = side.unread.r;
  // Node stops reading the pipe once its own buffer is full: from then on the program's writes find it full.
  u.child.stdout.pause();
  const logBefore = u.output.stdout.length;
  const stopFrom = u.frames.length;
  let partsDuring = 0;
  u.options.onFrame = (f) => { if (f.type === 'hls-part-written') partsDuring++; };
  const stoppedAt = Date.now();
  const burstFrom = side.read.r.frames.length;
  for (let i = 0; i < QUERIES; i++) {
    for (const s of Object.values(side)) s.r.send({ type: 'check-mic-permissions' });
  }
  while (Date.now() - stoppedAt < STOP_SECONDS * 1000) {
    await sleep(1000);
    for (const s of Object.values(side)) s.rss.push(statusKb(s.r.child.pid, 'VmRSS'));
  }
  const answered = u.frames.slice(stopFrom).filter((f) => f.type === 'check-mic-permissions').length;
  check(answered === QUERIES, 'every query is answered while standard output is not read', `${answered} answers`);
  const answeredRead = side.read.r.frames.slice(burstFrom).filter((f) => f.type === 'check-mic-permissions').length;
  check(answeredRead === QUERIES, 'the recording that is read answers them too', `${answeredRead} answers`);
  const expectedParts = Math.floor(STOP_SECONDS / 5) - 1;
  check(partsDuring >= expectedParts, 'the segments are reported while standard output is not read',
    `${partsDuring} reports in ${STOP_SECONDS} s`);
  const peak = (s) => Math.max(...s.rss);
  console.log(`resident memory: read ${peak(side.read)} kB, unread ${peak(side.unread)} kB at most during the stop`);
  check(peak(side.unread) <= 1.5 * peak(side.read), 'memory stays within 1.5x of the recording that is read',
    `${peak(side.unread)} kB against ${peak(side.read)} kB`);
  u.child.stdout.resume();

  for (const { r } of Object.values(side)) {
    check(await r.ask({ type: 'finish' }, 'recorder-finished', 30000), 'recorder-finished');
    check(r.count('error') === 0, 'no error', r.frames.filter((f) => f.type === 'error').map((f) => f.text).join());
  }
  // The log of the stop, and what came after it, reaches the reader.
  await u.waitFor(() => /videoSamplesProcessed/.test(u.output.stdout.slice(logBefore)), 10000);
  const log = u.output.stdout;
  const lostLines = sum(log, /log: dropped (\d+) message\(s\) while standard output was not read/g);
  console.log(`log: ${log.length - logBefore} bytes read after the stop began, ${lostLines} message(s) dropped`);
  check(/videoSamplesProcessed/.test(log.slice(logBefore)), 'the log goes on once it is read again');
  check(lostLines === 0, 'what was logged during the stop was kept for the reader', `${lostLines} dropped`);

  for (const [name, { r, out }] of Object.entries(side)) {
    const reported = r.frames.filter((f) => f.type === 'hls-part-written').map((f) => f.payload.filePath);
    const onDisk = fs.readdirSync(out).filter((n) => n.endsWith('.ts')).map((n) => path.join(out, n));
    check(JSON.stringify([...reported].sort()) === JSON.stringify([...onDisk].sort()),
      `${name}: every segment on disk was reported`, `reported ${reported.join(' ')}; on disk ${onDisk.join(' ')}`);
    const times = videoTimes(reported);
    const missing = missingFrames(times);
    // Frames are counted as dropped in the statistics line of each segment, and one line each where the
    // capture output dropped them.
    const text = r.output.stdout;
    const dropped = sum(text, /videoSamplesDropped: (\d+)/g) + count(text, /dropped video frame$/gm);
    console.log(`${name}: ${times.length} video frames over ${(times[times.length - 1] - times[0]).toFixed(2)} s, ` +
      `${missing} missing, ${dropped} counted as dropped`);
    check(times.length > FPS * STOP_SECONDS * 0.8, `${name}: the video covers the recording`, `${times.length} frames`);
    check(missing <= dropped, `${name}: no gap in the video beyond the frames counted as dropped`,
      `${missing} missing, ${dropped} dropped`);
  }
  for (const { r } of Object.values(side)) {
    r.kill('SIGTERM');
    check(await r.exit() === 0, 'exit status 0 after SIGTERM');
  }
});
