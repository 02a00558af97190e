'use strict';
// Two recorder processes into one folder, in both forms (two UI windows, or a UI restarted while an orphaned
// recorder runs on). The second to take the folder gets an "error" at its "recorder-init" and records nothing;
// the first recording goes on untouched: its segments decode and every file in the folder is one it reported
// or its playlist. A folder left by a killed recorder takes a new recording at once, and the lock leaves no
// file of its own in the folder.
//   node two-recorders.js RECORDER X11-FIXTURE
const fs = require('fs');
const path = require('path');
const { run, programsFromArgs, recordingOptions, ffmpegErrors } = require('./peer.js');

const { recorder, fixture } = programsFromArgs();

run(async ({ runDir, check, display, recorder: start }) => {
  const disp = await display('640x480x24', fixture, [['--title', 'Moving', '--size', '320x240', '--animate', '30']]);
  const env = { ...process.env, DISPLAY: disp, TMPDIR: runDir };

  for (const form of ['hls', 'mp4']) {
    const out = path.join(runDir, form);
    fs.mkdirSync(out);
    const init = { type: 'recorder-init', payload: { recordingOptions: recordingOptions(out, { hls: form === 'hls' }) } };

    const first = await start(recorder, env);
    check(await first.ask(init, 'recorder-initialized') !== null, `${form}: the first recorder initialises`);
    check(await first.ask({ type: 'recorder-start' }, 'recorder-started') !== null, `${form}: the first starts`);

    const second = await start(recorder, env);
    const from = second.frames.length;
    second.send(init);
    const error = await second.next('error', { from, timeout: 10000 });
    check(error !== null, `${form}: the second recorder gets an "error" at its start`);
    check(second.frames.slice(from).every((f) => f.type !== 'recorder-initialized'),
      `${form}: the second recorder does not initialise`);
    second.send({ type: 'recorder-start' });
    const log = () => second.output.stdout + second.output.stderr;
    check(await second.waitFor(() => log().includes('The output folder is in use by another recording: '), 5000),
      `${form}: the second recorder's log says why`);

    // The first records on across a split into its second segment.
    const parts = () => first.count('hls-part-written');
    check(await first.waitFor(() => parts() >= 1, 20000), `${form}: the first recorder reports a segment`);
    const finished = await first.ask({ type: 'finish' }, 'recorder-finished', 20000);
    check(finished !== null, `${form}: the first recorder finishes`);
    check(first.count('error') === 0, `${form}: the first recorder had no error`);
    const reported = first.frames.filter((f) => f.type === 'hls-part-written').map((f) => path.basename(f.payload.filePath));
    for (const name of reported) {
      const errors = ffmpegErrors(path.join(out, name));
      check(errors === '', `${form}: ${name} of the first recording decodes cleanly`, errors);
    }
    const expected = new Set(reported);
    if (form === 'hls') expected.add('playlist.m3u8');
    else for (const name of reported) expected.add(name.replace(/\.mp4$/, '.audio.ts'));
    const files = fs.readdirSync(out).sort();
    check(files.every((f) => expected.has(f)), `${form}: the folder holds only the first recording's files`, files);
    check(second.frames.slice(from).every((f) => f.type !== 'hls-part-written'),
      `${form}: the second recorder reported nothing`);

    // A recorder killed while it records leaves the folder to the next one.
    const third = await start(recorder, env);
    check(await third.ask(init, 'recorder-initialized') !== null, `${form}: a third recorder takes the folder`);
    check(await third.ask({ type: 'recorder-start' }, 'recorder-started') !== null, `${form}: the third starts`);
    third.kill('SIGKILL');
    await third.exit();
    const fourth = await start(recorder, env);
    check(await fourth.ask(init, 'recorder-initialized') !== null,
      `${form}: the folder of a killed recorder takes a new recording`);
    for (const r of [first, second, fourth]) {
      r.kill('SIGTERM');
      check(await r.exit() === 0, `${form}: ends with status 0 on SIGTERM`, r.exitStatus);
    }
  }
});
