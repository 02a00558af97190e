'use strict';
// Child-process helpers shared by the UI peer and the reliability peer in Sources/recorder/Program/tests.
const { spawn } = require('child_process');

// The first whole line of a stream that `accept` takes, or null after `timeout` milliseconds.
function lineFrom(stream, accept, timeout) {
  return new Promise((resolve) => {
    let buffer = '';
    const done = (v) => { clearTimeout(timer); stream.off('data', onData); resolve(v); };
    const onData = (chunk) => {
      buffer += chunk.toString('utf8');
      for (const line of buffer.split('\n').slice(0, -1)) if (accept(line)) return done(line);
    };
    const timer = setTimeout(() => done(null), timeout);
    stream.on('data', onData);
  });
}

// Starts an Xvfb with the given screens, adds it to `helpers` and returns its display name.
// It runs in a process group of its own: a Ctrl-C at the terminal stops the program, which still needs its
// display while it finishes; the caller ends it afterwards.
async function startXvfb(screens, helpers) {
  const argv = ['-displayfd', '3', '-nolisten', 'tcp', '-ac', '-br'];
  screens.forEach((screen, i) => argv.push('-screen', String(i), screen));
  const x = spawn('Xvfb', argv, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], detached: true });
  helpers.push(x);
  const line = await lineFrom(x.stdio[3], (l) => /^\d+$/.test(l.trim()), 10000);
  if (line === null) throw new Error('Xvfb did not start');
  return `:${line.trim()}`;
}

// Starts a fixture window of ovrel-x11-fixture on the display of `env`, adds it to `helpers` and returns it once
// it says "ready".
async function startFixture(program, fixtureArgs, env, helpers) {
  const f = spawn(program, fixtureArgs, { env, stdio: ['pipe', 'pipe', 'inherit'], detached: true });
  helpers.push(f);
  if ((await lineFrom(f.stdout, (l) => l.trim() === 'ready', 10000)) === null) {
    throw new Error(`fixture ${fixtureArgs.join(' ')} did not start`);
  }
  return f;
}

// Ends the helpers one after the other, the last started first (the X server last, so no fixture sees its
// server go first), waiting up to `bound` milliseconds for each; empties the list.
async function endHelpers(helpers, bound) {
  for (const h of helpers.reverse()) {
    if (h.exitCode !== null || h.signalCode !== null) continue;
    const gone = new Promise((resolve) => { h.once('exit', resolve); setTimeout(resolve, bound); });
    try { h.kill('SIGTERM'); } catch (e) { /* already gone */ }
    await gone;
  }
  helpers.length = 0;
}

module.exports = { lineFrom, startXvfb, startFixture, endHelpers };
