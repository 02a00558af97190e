'use strict';
// A private sound server for a test: its own HOME, runtime folder and socket under the test's folder, two
// null sinks ("speakers", "headphones", the default) and a quiet sine source as the microphone. The test's
// processes only talk to it, through the environment that `environment` gives.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const kLoopback = 'OvrelBGMDevice';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function onPath(program) {
  return (process.env.PATH ?? '/usr/bin:/bin').split(':').some((dir) => {
    try { fs.accessSync(path.join(dir, program), fs.constants.X_OK); return true; } catch (e) { return false; }
  });
}

const socketOf = (dir) => path.join(dir, 'run', 'native');

function environment(dir) {
  for (const sub of ['run', 'config', 'plugins', 'peer']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  const env = {
    ...process.env,
    HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    PULSE_RUNTIME_PATH: path.join(dir, 'run'),
    PULSE_SERVER: `unix:${socketOf(dir)}`,
    OVREL_AUDIO_BACKEND: 'pulse',
    OVREL_SIM_AUDIO_PLUGINS: path.join(dir, 'plugins'),
    TMPDIR: path.join(dir, 'peer'),
  };
  for (const name of ['OVREL_SIM_AUDIO_WORLD', 'PULSE_SINK', 'PULSE_SOURCE']) delete env[name];
  return env;
}

// -n: none of the machine's configuration; under setpriv, where there is one, it ends when the test dies.
function start(dir, env) {
  fs.writeFileSync(path.join(dir, 'server.pa'), [
    'load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers',
    'load-module module-null-sink sink_name=headphones sink_properties=device.description=Headphones',
    'load-module module-sine-source source_name=microphone rate=44100 frequency=440 ' +
      'source_properties=device.description=Microphone',
    'set-default-sink headphones',
    'set-default-source microphone',
    'set-source-volume microphone 6554', // a quiet tone under the system sound
    `load-module module-native-protocol-unix socket=${socketOf(dir)} auth-anonymous=1`,
    '',
  ].join('\n'));
  const log = fs.openSync(path.join(dir, 'server.log'), 'w');
  const argv = ['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=true', '--system=false',
    '--use-pid-file=false', `--file=${path.join(dir, 'server.pa')}`];
  const command = onPath('setpriv') ? ['setpriv', '--pdeathsig', 'TERM', ...argv] : argv;
  const child = spawn(command[0], command.slice(1), { env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  return child;
}

const log = (dir) => fs.readFileSync(path.join(dir, 'server.log'), 'utf8');

// Whether the server's socket answers within ten seconds.
async function answers(dir, child) {
  const once = () => new Promise((resolve) => {
    const s = net.connect(socketOf(dir));
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
  for (let i = 0; i < 200 && child.exitCode === null; i++) {
    if (await once()) return true;
    await sleep(50);
  }
  return false;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => { child.once('exit', resolve); setTimeout(resolve, 5000); });
  child.kill('SIGTERM');
  await gone;
}

async function eventually(condition, bound = 20000) {
  for (const until = Date.now() + bound; Date.now() < until;) {
    if (condition()) return true;
    await sleep(100);
  }
  return condition();
}

function pactl(env, ...args) {
  const r = spawnSync('pactl', args, { env: { ...env, LC_ALL: 'C' }, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : '';
}
const defaultSink = (env) => pactl(env, 'get-default-sink');

// PASS and FAIL lines, counted for the script's summary.
function checks() {
  const counts = { passed: 0, failed: 0 };
  counts.check = (ok, what, detail) => {
    if (ok) counts.passed++; else counts.failed++;
    console.log(`${ok ? 'PASS' : 'FAIL'} ${what}${!ok && detail !== undefined ? ` (${detail})` : ''}`);
    return ok;
  };
  return counts;
}

// The process id of a child of `parent` that runs `program`, or 0.
function childRunning(parent, program) {
  const binary = fs.realpathSync(program);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === parent && fs.readlinkSync(`/proc/${entry}/exe`) === binary) return Number(entry);
    } catch (e) { /* gone meanwhile */ }
  }
  return 0;
}

module.exports = { kLoopback, onPath, environment, start, log, answers, stop, eventually, pactl, defaultSink,
  childRunning, checks };
