'use strict';
// A burst of 10,000 queries on the control channel while an HLS recording runs: every query is answered,
// in the order sent; the segments hold every video frame the capture statistics count as taken; every
// segment on disk was reported by "hls-part-written".
//   node control-load.js RECORDER X11-FIXTURE
const fs = require('fs');
const path = require('path');
const { run, programsFromArgs, recordingOptions, packetCount } = require('./peer.js');

const { recorder, fixture } = programsFromArgs();
const QUERIES = 10000;
// Cheap queries, and a window list every seventh: the answer of each has the query's own type.
const query = (i) => {
  if (i % 7 === 6) return { type: 'get-windows', payload: { takeScreenshots: false }, answer: 'windows-info' };
  const cheap = ['check-mic-permissions', 'check-camera-permissions', 'check-accessibility-permissions'][i % 3];
  return { type: cheap, answer: cheap };
};

run(async ({ runDir, check, display, sleep, recorder: rec }) => {
  const disp = await display('640x480x24', fixture, [['--title', 'Busy window', '--size', '320x240', '--animate', '30']]);
  const out = path.join(runDir, 'out');
  fs.mkdirSync(out);
  const r = await rec(recorder, { ...process.env, DISPLAY: disp, TMPDIR: runDir });
  check(await r.ask({ type: 'recorder-init', payload: { recordingOptions: recordingOptions(out) } },
    'recorder-initialized'), 'recorder-initialized');
  check(await r.ask({ type: 'recorder-start' }, 'recorder-started'), 'recorder-started');

  const first = r.frames.length;
  const sent = [];
  // Sent in 20 bursts 0.1 s apart from 4 s on, so that the load spans the first split of the recording.
  await sleep(4000);
  for (let i = 0; i < QUERIES; i++) {
    const q = query(i);
    sent.push(q.answer);
    r.send(q.payload ? { type: q.type, payload: q.payload } : { type: q.type });
    if (i % 500 === 499) await sleep(100);
  }
  const answerTypes = new Set(sent);
  const answers = () => r.frames.slice(first).filter((f) => answerTypes.has(f.type));
  await r.waitFor(() => answers().length >= QUERIES, 50000);
  const got = answers().map((f) => f.type);
  check(got.length === QUERIES, `${QUERIES} queries answered`, `${got.length} answers`);
  const firstWrong = got.findIndex((t, i) => t !== sent[i]);
  check(firstWrong < 0, 'answers in the order of the queries',
    `answer ${firstWrong} is ${got[firstWrong]}, query was for ${sent[firstWrong]}`);
  check(answers().filter((f) => f.type === 'windows-info')
    .every((f) => JSON.stringify(f.payload).includes('Busy window')), 'every window list names the window');

  // At least one segment after the burst, then the end.
  const parts = r.count('hls-part-written');
  await r.next('hls-part-written', { from: r.frames.length, timeout: 20000 });
  check(r.count('hls-part-written') > parts, 'a segment reported after the burst');
  // Well inside the next segment, so that the last one has frames of some duration.
  await sleep(2000);
  check(await r.ask({ type: 'finish' }, 'recorder-finished', 30000), 'recorder-finished');
  check(r.count('error') === 0, 'no error', r.frames.filter((f) => f.type === 'error').map((f) => f.text).join());

  const reported = r.frames.filter((f) => f.type === 'hls-part-written').map((f) => f.payload.filePath);
  const onDisk = fs.readdirSync(out).filter((n) => n.endsWith('.ts')).map((n) => path.join(out, n));
  check(JSON.stringify([...reported].sort()) === JSON.stringify([...onDisk].sort()),
    'every segment on disk was reported once', `reported ${reported.join(' ')}; on disk ${onDisk.join(' ')}`);
  const listed = fs.readFileSync(path.join(out, 'playlist.m3u8'), 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
  check(JSON.stringify(listed) === JSON.stringify(reported.map((p) => path.basename(p))),
    'the playlist lists the reported segments in order', listed.join(' '));

  // The statistics line after each segment counts the video frames taken and dropped.
  const taken = [...r.output.stdout.matchAll(/videoSamplesProcessed: (\d+)/g)].reduce((s, m) => s + Number(m[1]), 0);
  const dropped = [...r.output.stdout.matchAll(/videoSamplesDropped: (\d+)/g)].reduce((s, m) => s + Number(m[1]), 0);
  const written = onDisk.reduce((s, f) => s + packetCount(f, 'v:0'), 0);
  console.log(`video frames: ${taken} taken, ${dropped} dropped by the capture statistics, ${written} in the segments`);
  check(taken > 0 && written === taken, 'the segments hold every frame the statistics count as taken',
    `${written} written, ${taken} taken`);
  r.kill('SIGTERM');
  check(await r.exit() === 0, 'exit status 0 after SIGTERM');
});
