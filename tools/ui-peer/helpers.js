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

module.exports = { lineFrom, startXvfb };
