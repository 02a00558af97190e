#!/usr/bin/env node
'use strict';
// The program recording real sound through a private sound server of its own: the display, the server's
// sine source as the microphone and the system sound of another tone that an application (pacat) plays to
// the default output. The file must carry both tones; the server's default output must be back after the
// recording's teardown, and after a kill during a later recording once the program has started again (to
// another real output when the user's has gone meanwhile); the application's stream follows the default each
// time. Then the user's output and the microphone are unplugged during a recording: the play-through goes on
// to another real output, never into the loopback device, and no stream of the program moves. Last, the server
// itself is killed during a recording and started again: the program notices both, and
// its next recording has sound. The UI peer plays the UI (record.json, killed.json, restart.json, lost.json
// beside this script); this script watches the server with pactl and ends or kills the program (or the server)
// when the server shows what each step waits for.
//   node server-recording.js UI-PEER RECORDER X11-FIXTURE
// Exits 77 (skipped) where no sound server is installed.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const soundServer = require('./sound-server.js');

const [uiPeer, recorder, fixture] = process.argv.slice(2);
if (!uiPeer || !recorder || !fixture) {
  console.error('usage: node server-recording.js UI-PEER RECORDER X11-FIXTURE');
  process.exit(2);
}

const kLoopback = 'OvrelBGMDevice';
const kMicrophoneHz = 440; // the server's sine source
const kSystemHz = 1000;    // what the application plays
const kRate = 44100;
// The user's output: the server's default, and not the first sink it lists, so that the sound goes back to
// it and not merely to some output.
const kUserOutput = 'headphones';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function onPath(program) {
  return (process.env.PATH ?? '/usr/bin:/bin').split(':').some((dir) => {
    try { fs.accessSync(path.join(dir, program), fs.constants.X_OK); return true; } catch (e) { return false; }
  });
}

const missing = ['pulseaudio', 'pactl', 'pacat'].filter((p) => !onPath(p));
if (missing.length > 0) {
  console.log(`SKIP: no ${missing.join(', ')} on this machine: the recording on the sound server is not tested`);
  process.exit(77);
}

const checks = soundServer.checks();
const check = checks.check;

// The private server: its own HOME, runtime folder and socket; the test's processes only talk to it.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrel-server-recording-'));
const socketPath = path.join(dir, 'run', 'native');
const env = soundServer.environment(dir); // the peers' run folders (TMPDIR) go with this one

fs.writeFileSync(path.join(dir, 'server.pa'), [
  'load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers',
  'load-module module-null-sink sink_name=headphones sink_properties=device.description=Headphones',
  `load-module module-sine-source source_name=microphone rate=${kRate} frequency=${kMicrophoneHz} ` +
    'source_properties=device.description=Microphone',
  `set-default-sink ${kUserOutput}`,
  'set-default-source microphone',
  // Its tone is at full scale; a quarter of it leaves room for the system sound in the mix.
  'set-source-volume microphone 41285',
  // Last: once the socket answers, everything above is there.
  `load-module module-native-protocol-unix socket=${socketPath} auth-anonymous=1`,
  '',
].join('\n'));

// With the signal that ends each at once: a peer ends its program and its X server itself on SIGTERM.
const children = [];
function started(child, lastSignal = 'SIGKILL') { children.push({ child, lastSignal }); return child; }
function alive(child) { return child.exitCode === null && child.signalCode === null; }
async function end(child, signal = 'SIGTERM') {
  if (!alive(child)) return;
  const gone = new Promise((resolve) => { child.once('exit', resolve); setTimeout(resolve, 5000); });
  try { child.kill(signal); } catch (e) { /* gone */ }
  await gone;
}
// Should this script fail or be stopped, none of its processes and none of its files outlive it.
process.on('exit', () => {
  for (const { child, lastSignal } of children) { try { child.kill(lastSignal); } catch (e) { /* gone */ } }
  fs.rmSync(dir, { recursive: true, force: true });
});
for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(name, () => process.exit(130));

// -n: none of the machine's configuration; --system=false with the warning when run as root. Under setpriv,
// where there is one, the server also ends when this script dies.
function startServer() {
  fs.rmSync(socketPath, { force: true }); // a killed server leaves its socket behind
  const log = fs.openSync(path.join(dir, 'server.log'), 'a');
  const argv = ['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=true', '--system=false',
    '--use-pid-file=false', `--file=${path.join(dir, 'server.pa')}`];
  const command = onPath('setpriv') ? ['setpriv', '--pdeathsig', 'TERM', ...argv] : argv;
  const child = started(spawn(command[0], command.slice(1), { env, stdio: ['ignore', log, log] }));
  fs.closeSync(log);
  return child;
}

function answers() {
  return new Promise((resolve) => {
    const s = net.connect(socketPath);
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Polls a condition of the server; the bound is generous, only a broken program reaches it.
async function eventually(condition, bound = 20000) {
  for (const until = Date.now() + bound; Date.now() < until;) {
    if (condition()) return true;
    await sleep(100);
  }
  return condition();
}

function pactl(...args) {
  const r = spawnSync('pactl', args, { env: { ...env, LC_ALL: 'C' }, encoding: 'utf8' }); // untranslated
  return r.status === 0 ? r.stdout.trim() : '';
}
const defaultSink = () => pactl('get-default-sink');
// The sink the application's stream plays to, by name, or '' when it plays nowhere.
function sinkOfTone() {
  const sinks = new Map(pactl('list', 'short', 'sinks').split('\n').map((l) => l.split('\t')).map((f) => [f[0], f[1]]));
  let current = null;
  for (const line of pactl('list', 'sink-inputs').split('\n')) {
    const sink = /^\tSink: (\d+)/.exec(line);
    if (/^Sink Input #/.test(line)) current = null;
    if (sink) current = sinks.get(sink[1]) ?? '';
    if (line.includes('media.name = "system-tone"') && current !== null) return current;
  }
  return '';
}

// The application: pacat playing the system tone to the default output for as long as the test runs.
function startTone() {
  const child = started(spawn('pacat', ['--raw', '--format=s16le', `--rate=${kRate}`, '--channels=1',
    '--property=media.name=system-tone'], { env, stdio: ['pipe', 'ignore', 'inherit'] }));
  const second = Buffer.alloc(kRate * 2); // a whole number of periods, so that it repeats without a seam
  for (let i = 0; i < kRate; i++) {
    second.writeInt16LE(Math.round(0.3 * 32767 * Math.sin(2 * Math.PI * kSystemHz * i / kRate)), 2 * i);
  }
  const feed = () => { while (alive(child) && child.stdin.write(second)); };
  child.stdin.on('drain', feed);
  child.stdin.on('error', () => { /* ended with the test */ });
  feed();
  return child;
}

function signal(pid, name) {
  try { process.kill(pid, name); } catch (e) { /* it ended already; the scenario says so */ }
}

// The sinks or sources (by name) that a process's streams play to or record from.
function streamsOf(pid, kind) {
  const names = new Map(pactl('list', 'short', kind === 'sink-inputs' ? 'sinks' : 'sources').split('\n')
    .map((l) => l.split('\t')).map((f) => [f[0], f[1]]));
  const out = [];
  let device = null;
  for (const line of pactl('list', kind).split('\n')) {
    if (/^(Sink Input|Source Output) #/.test(line)) device = null;
    const d = /^\t(Sink|Source): (\d+)/.exec(line);
    if (d) device = names.get(d[2]) ?? '';
    if (line.includes(`application.process.id = "${pid}"`) && device !== null) out.push(device);
  }
  return out;
}

function unloadModule(argument) {
  const module = pactl('list', 'short', 'modules').split('\n').find((l) => l.includes(argument));
  return module !== undefined && pactl('unload-module', module.split('\t')[0]) === '';
}

// One run of the UI peer; `during` runs meanwhile with the recorder's process id and a function that waits
// for a text in the peer's log. Resolves with the peer's status.
async function runPeer(scenario, vars, during) {
  const argv = [uiPeer, '--scenario', path.join(__dirname, scenario), '--x11-fixture', fixture];
  for (const [name, value] of Object.entries(vars)) argv.push('--var', `${name}=${value}`);
  const peer = started(spawn(process.execPath, [...argv, '--', recorder],
    { env, stdio: ['ignore', 'pipe', 'inherit'] }), 'SIGTERM');
  let said = '';
  peer.stdout.on('data', (chunk) => { said += chunk.toString('utf8'); process.stdout.write(chunk); });
  const status = new Promise((resolve) => peer.once('exit', (code, signal) => resolve(code ?? signal)));
  if (during) {
    let pid = 0;
    await eventually(() => (pid = soundServer.childRunning(peer.pid, recorder)) !== 0 || !alive(peer));
    const peerSaid = async (text) => {
      await eventually(() => said.includes(text) || !alive(peer));
      return said.includes(text);
    };
    // Without it, the checks of `during` would be passed over in silence.
    if (check(pid !== 0, `${scenario}: the UI peer has started the recorder`)) await during(pid, peerSaid);
  }
  return status;
}

// The amplitude of one frequency in mono samples (a single-bin DFT).
function level(samples, hz) {
  let re = 0, im = 0;
  for (let i = 0; i < samples.length; i++) {
    const phase = 2 * Math.PI * hz * i / kRate;
    re += samples[i] * Math.cos(phase);
    im -= samples[i] * Math.sin(phase);
  }
  return 2 * Math.hypot(re, im) / Math.max(samples.length, 1);
}

// The recording's sound as decoded by ffmpeg, mixed to one channel, without its first half second.
function decodedSound(file) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-vn', '-ac', '1', '-ar', String(kRate), '-f',
    'f32le', '-'], { maxBuffer: 256 << 20 });
  if (r.status !== 0) return new Float32Array(0);
  const all = new Float32Array(r.stdout.buffer, r.stdout.byteOffset, Math.floor(r.stdout.length / 4));
  return all.subarray(Math.min(all.length, kRate / 2));
}

async function main() {
  const server = startServer();
  let up = false;
  for (let i = 0; i < 200 && alive(server) && !up; i++) up = (await answers()) || (await sleep(50), false);
  if (!up) {
    const log = fs.readFileSync(path.join(dir, 'server.log'), 'utf8');
    console.log(`FAIL the private sound server did not start:\n${log}`);
    return 1;
  }
  const tone = startTone();
  check(await eventually(() => sinkOfTone() === kUserOutput),
    `the application plays to the default output, "${kUserOutput}"`, sinkOfTone());

  // A whole recording: the teardown gives the default output back while the program still runs.
  const out = path.join(dir, 'out');
  const recorded = await runPeer('record.json', { out }, async (pid) => {
    check(await eventually(() => defaultSink() === kLoopback && sinkOfTone() === kLoopback),
      'while recording, the loopback device is the default output and the application plays into it',
      `${defaultSink()}, ${sinkOfTone()}`);
    const back = await eventually(() => defaultSink() === kUserOutput);
    check(back, `after the teardown the default output is "${kUserOutput}" again, with the program still running`,
      defaultSink());
    check(await eventually(() => sinkOfTone() === kUserOutput), `the application plays to "${kUserOutput}" again`,
      sinkOfTone());
    signal(pid, 'SIGTERM');
  });
  check(recorded === 0, 'the recording scenario passes', recorded);

  const sound = decodedSound(path.join(out, 'playlist.m3u8'));
  // The server's sine source delivers in blocks of seconds, so the sound begins a while after the picture.
  check(sound.length >= kRate * 1.5, 'the recording holds sound', `${sound.length} samples`);
  // Both tones stand far above the level at frequencies nobody played.
  const floor = Math.max(level(sound, 700), level(sound, 1600), 1e-4);
  for (const [what, hz] of [['microphone', kMicrophoneHz], ['system sound', kSystemHz]]) {
    const l = level(sound, hz);
    check(l > 0.01 && l > 10 * floor, `the ${what}'s ${hz} Hz tone is in the file (level ${l.toFixed(4)}, ` +
      `elsewhere ${floor.toFixed(4)})`);
  }

  // Killed while it records: the loopback device stays the default until the next start repairs it. The
  // second time the user's output goes while the program is down, and another real output takes the sound.
  const repairs = [
    ['the user\'s output is still there', kUserOutput, () => {}],
    ['the user\'s output has gone', 'speakers', () => {
      const module = pactl('list', 'short', 'modules').split('\n').find((l) => l.includes(`sink_name=${kUserOutput}`));
      check(module !== undefined && pactl('unload-module', module.split('\t')[0]) === '' &&
        !pactl('list', 'short', 'sinks').includes(kUserOutput), `"${kUserOutput}" is unplugged`, module);
    }],
  ];
  for (const [when, expected, meanwhile] of repairs) {
    const out = path.join(dir, `killed-${expected}`);
    const killed = await runPeer('killed.json', { out }, async (pid, peerSaid) => {
      check(await peerSaid('PASS a "recorder-started" frame arrives'), `${when}: the recording starts`);
      check(await eventually(() => defaultSink() === kLoopback && sinkOfTone() === kLoopback),
        `${when}: the recording makes the loopback device the default output`, defaultSink());
      signal(pid, 'SIGKILL');
    });
    check(killed === 0, `${when}: the killed scenario passes`, killed);
    check(defaultSink() === kLoopback, `${when}: the kill leaves the loopback device the default output`,
      defaultSink());
    meanwhile();

    const restarted = await runPeer('restart.json', {});
    check(restarted === 0, `${when}: the next start of the program repairs and ends cleanly`, restarted);
    check(defaultSink() === expected, `${when}: after the next start the default output is "${expected}"`,
      defaultSink());
    check(await eventually(() => sinkOfTone() === expected), `${when}: the application plays to "${expected}"`,
      sinkOfTone());
  }

  // Unplugged while recording: the user's output (the play-through's) and the microphone.
  pactl('load-module', 'module-null-sink', `sink_name=${kUserOutput}`, 'sink_properties=device.description=Headphones');
  pactl('set-default-sink', kUserOutput);
  check(await eventually(() => sinkOfTone() === kUserOutput), `"${kUserOutput}" is back and the default output`);
  const unpluggedOut = path.join(dir, 'unplugged');
  const unplugged = await runPeer('unplugged.json', { out: unpluggedOut }, async (pid, peerSaid) => {
    check(await peerSaid('the output and the microphone are unplugged now'), 'the recording starts');
    check(await eventually(() => streamsOf(pid, 'sink-inputs').includes(kUserOutput)),
      `the play-through plays to "${kUserOutput}"`, streamsOf(pid, 'sink-inputs'));
    check(unloadModule(`sink_name=${kUserOutput}`), `"${kUserOutput}" is unplugged`);
    const heard = [];
    check(await eventually(() => {
      heard.push(...streamsOf(pid, 'sink-inputs'));
      return heard.at(-1) === 'speakers';
    }, 5000), 'the play-through goes on to "speakers"', heard.at(-1));
    check(!heard.includes(kLoopback), 'the play-through never plays into the loopback device', heard.join(', '));
    check(unloadModule('source_name=microphone'), 'the microphone is unplugged');
    await sleep(1500);
    const recorded = streamsOf(pid, 'source-outputs');
    check(recorded.length > 0 && recorded.every((s) => s === `${kLoopback}.monitor`),
      'no stream of the program records anything but the loopback device', recorded.join(', '));
    check(await eventually(() => defaultSink() === 'speakers'), 'after the recording the default output is "speakers"',
      defaultSink());
    signal(pid, 'SIGTERM');
  });
  check(unplugged === 0, 'the scenario of the unplugged devices passes', unplugged);
  // Its last two seconds, after both were unplugged.
  const unpluggedSound = decodedSound(path.join(unpluggedOut, 'playlist.m3u8')).subarray(-2 * kRate);
  const unpluggedFloor = Math.max(level(unpluggedSound, 700), level(unpluggedSound, 1600), 1e-4);
  check(level(unpluggedSound, kSystemHz) > 0.01 && level(unpluggedSound, kSystemHz) > 10 * unpluggedFloor,
    'the system sound is recorded to the end', level(unpluggedSound, kSystemHz).toFixed(4));
  pactl('load-module', 'module-sine-source', 'source_name=microphone', `rate=${kRate}`, `frequency=${kMicrophoneHz}`,
    'source_properties=device.description=Microphone');
  pactl('set-source-volume', 'microphone', '41285');
  pactl('load-module', 'module-null-sink', `sink_name=${kUserOutput}`, 'sink_properties=device.description=Headphones');
  pactl('set-default-sink', kUserOutput);

  // The server dies while the program records, and comes back: the program's next recording works and has
  // sound.
  let current = server;
  const lostOut = path.join(dir, 'lost'), againOut = path.join(dir, 'again');
  let player = tone;
  const lost = await runPeer('lost.json', { out: lostOut, again: againOut }, async (pid, peerSaid) => {
    check(await peerSaid('PASS a "recorder-started" frame arrives'), 'the recording before the server dies starts');
    check(await eventually(() => defaultSink() === kLoopback), 'it makes the loopback device the default output',
      defaultSink());
    await sleep(2000);
    await end(current, 'SIGKILL');
    check(await peerSaid('PASS stderr contains "audio: lost the sound server"'), 'the program notices that the server is gone');
    current = startServer();
    let back = false;
    for (let i = 0; i < 200 && alive(current) && !back; i++) back = (await answers()) || (await sleep(50), false);
    check(back, 'the server is started again');
    await end(player);
    player = startTone(); // the application's stream went with the server
    check(await peerSaid('PASS stderr contains "audio: the sound server is back"'), 'the program is connected to it again');
    check(await peerSaid('recording again on the server that came back'), 'the next recording starts on the server that came back');
    check(await eventually(() => defaultSink() === kLoopback && sinkOfTone() === kLoopback),
      'it makes the loopback device the default output again', `${defaultSink()}, ${sinkOfTone()}`);
    check(await eventually(() => defaultSink() === kUserOutput), `after it the default output is "${kUserOutput}"`,
      defaultSink());
    signal(pid, 'SIGTERM');
  });
  check(lost === 0, 'the scenario of the server that dies passes', lost);
  const again = decodedSound(path.join(againOut, 'playlist.m3u8'));
  const againFloor = Math.max(level(again, 700), level(again, 1600), 1e-4);
  for (const [what, hz] of [['microphone', kMicrophoneHz], ['system sound', kSystemHz]]) {
    const l = level(again, hz);
    check(l > 0.01 && l > 10 * againFloor, `after the server came back, the ${what}'s ${hz} Hz tone is in the ` +
      `file (level ${l.toFixed(4)}, elsewhere ${againFloor.toFixed(4)})`);
  }

  await end(player);
  await end(current);
  return checks.failed > 0 ? 1 : 0;
}

main().then(async (status) => {
  for (const { child } of children.reverse()) await end(child);
  console.log(`${checks.passed} passed, ${checks.failed} failed`);
  process.exit(status);
}, (e) => {
  console.log(`FAIL ${e.stack}`);
  process.exit(1);
});
