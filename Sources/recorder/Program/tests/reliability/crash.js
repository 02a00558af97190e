'use strict';
// The program killed with SIGKILL at chosen moments of a recording, in both forms: every segment already
// reported decodes without an error; the open transport stream (the HLS segment, or the MP4 form's audio) is
// whole 188-byte packets and decodes up to what was written; the playlist left behind lists every reported
// segment, without the end tag. Then a kill during an internal-audio recording: the next start of the program
// repairs the simulated audio world it left.
//   node crash.js RECORDER X11-FIXTURE
const fs = require('fs');
const path = require('path');
const { run, programsFromArgs, recordingOptions, ffmpegErrors, packetCount } = require('./peer.js');

const { recorder, fixture } = programsFromArgs();

// name, form, how long after the first reported segment the kill comes, and whether "finish" goes out first.
const cases = [
  ['hls in the middle of a segment', 'hls', 2500, false],
  ['hls just after a split', 'hls', 0, false],
  ['hls during the finish', 'hls', 1500, true],
  ['mp4 in the middle of a segment', 'mp4', 2500, false],
  ['mp4 during the finish', 'mp4', 1500, true],
];

run(async ({ runDir, check, sleep, display, recorder: start }) => {
  const disp = await display('640x480x24', fixture, [['--title', 'Moving', '--size', '320x240', '--animate', '30']]);
  let n = 0;
  for (const [name, form, pause, finish] of cases) {
    const out = path.join(runDir, `out${n++}`);
    fs.mkdirSync(out);
    const r = await start(recorder, { ...process.env, DISPLAY: disp, TMPDIR: runDir });
    await r.ask({ type: 'recorder-init', payload: { recordingOptions: recordingOptions(out, { hls: form === 'hls' }) } },
      'recorder-initialized');
    if (!check(await r.ask({ type: 'recorder-start' }, 'recorder-started'), `${name}: recorder-started`)) continue;
    await r.next('hls-part-written', { timeout: 20000 });
    if (pause > 0) await sleep(pause);
    if (finish) r.send({ type: 'finish' });
    r.kill('SIGKILL');
    await r.exit();
    const reported = r.frames.filter((f) => f.type === 'hls-part-written').map((f) => f.payload.filePath);
    const finished = r.count('recorder-finished') > 0;
    console.log(`${name}: killed after ${reported.length} reported segment(s)${finished ? ' and the finish' : ''}`);

    const videoExt = form === 'hls' ? '.ts' : '.mp4';
    const files = fs.readdirSync(out).sort((a, b) => parseInt(a, 10) - parseInt(b, 10));
    for (const file of reported) {
      check(ffmpegErrors(file) === '', `${name}: reported ${path.basename(file)} decodes`, ffmpegErrors(file));
      if (form === 'mp4') {
        const audio = file.replace(/\.mp4$/, '.audio.ts');
        check(ffmpegErrors(audio) === '', `${name}: its audio ${path.basename(audio)} decodes`, ffmpegErrors(audio));
      }
    }
    // The segment open at the kill: listed on disk but not reported. There is one unless the finish completed,
    // so that the checks of the open stream below always have something to check.
    const open = files.filter((f) => f.endsWith(videoExt) && !f.endsWith('.audio.ts') &&
      !reported.includes(path.join(out, f)));
    check(finished ? open.length <= 1 : open.length === 1,
      `${name}: ${finished ? 'at most one' : 'one'} unreported segment`, open.join(' ') || 'none');
    const streams = open.map((f) => path.join(out, form === 'hls' ? f : f.replace(/\.mp4$/, '.audio.ts')));
    for (const ts of streams) {
      if (!check(fs.existsSync(ts), `${name}: the open ${path.basename(ts)} is on disk`)) continue;
      const size = fs.statSync(ts).size;
      check(size % 188 === 0, `${name}: the open ${path.basename(ts)} is whole 188-byte packets`, `${size} bytes`);
      check(ffmpegErrors(ts) === '', `${name}: the open ${path.basename(ts)} decodes`, ffmpegErrors(ts));
      const kind = form === 'hls' ? 'v:0' : 'a:0';
      // Written as it goes: a second and more was captured into it before the kill.
      if (pause > 0) {
        check(packetCount(ts, kind) > 0, `${name}: the open ${path.basename(ts)} holds what was written`,
          `${packetCount(ts, kind)} packets`);
      }
    }
    // Every reported segment is listed, in order, in the playlist left behind: the open form (no end tag) unless
    // the finish completed.
    const playlist = path.join(out, 'playlist.m3u8');
    if (form === 'hls') {
      const text = fs.existsSync(playlist) ? fs.readFileSync(playlist, 'utf8') : '';
      const listed = text.split('\n').filter((l) => l && !l.startsWith('#'));
      check(JSON.stringify(listed) === JSON.stringify(reported.map((f) => path.basename(f))),
        `${name}: the playlist left behind lists the reported segments`, listed.join(' ') || 'no playlist');
      if (!finished) {
        check(text.includes('#EXT-X-PLAYLIST-TYPE:EVENT') && !text.includes('#EXT-X-ENDLIST'),
          `${name}: an unfinished playlist is the open form`, JSON.stringify(text));
      }
      // (An open playlist is a live one to ffmpeg, which would wait for more; its segments were decoded above.)
      if (finished) check(ffmpegErrors(playlist) === '', `${name}: the playlist decodes`, ffmpegErrors(playlist));
    }
    check(fs.readdirSync(out).every((f) => !f.endsWith('.tmp') || f === 'playlist.m3u8.tmp'),
      `${name}: no stray temporary file`);
    await r.close();
  }

  // Internal audio: the kill leaves the simulated audio world rerouted; the next start repairs it.
  const world = path.join(runDir, 'world.json');
  const env = { ...process.env, DISPLAY: disp, TMPDIR: runDir, OVREL_SIM_AUDIO_WORLD: world };
  const out = path.join(runDir, 'internal');
  fs.mkdirSync(out);
  const before = await start(recorder, env);
  await before.ask({ type: 'check-install-internal-audio' }, 'check-install-internal-audio');
  const pristine = fs.existsSync(world) ? JSON.parse(fs.readFileSync(world, 'utf8')) : null;
  await before.ask({ type: 'recorder-init', payload: { recordingOptions: {
    ...recordingOptions(out, { mono: false }), recordInternalAudio: true } } }, 'recorder-initialized');
  check(await before.ask({ type: 'recorder-start' }, 'recorder-started'), 'internal audio: recorder-started');
  await sleep(1500);
  before.kill('SIGKILL');
  await before.exit();
  await before.close();
  const left = JSON.parse(fs.readFileSync(world, 'utf8'));
  fs.copyFileSync(world, path.join(runDir, 'world-left.json'));
  const after = await start(recorder, env);
  after.kill('SIGTERM');
  check(await after.exit() === 0, 'internal audio: the next run starts and ends cleanly');
  const repaired = JSON.parse(fs.readFileSync(world, 'utf8'));
  check(pristine !== null, 'internal audio: a world file was written before the recording');
  if (pristine) {
    // What the kill leaves: output rerouted to the loopback device, and the recording's aggregate device.
    check(left.defaultOutput !== pristine.defaultOutput && left.aggregates.length > 0,
      'internal audio: the kill left the output rerouted and an aggregate', JSON.stringify(left.aggregates));
    check(repaired.defaultOutput === pristine.defaultOutput, 'internal audio: the default output is back',
      repaired.defaultOutput);
    check(repaired.aggregates.length === 0, 'internal audio: the aggregate is gone', JSON.stringify(repaired.aggregates));
  }
});
