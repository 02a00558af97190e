#!/usr/bin/env node
// A WebSocket server written on plain TCP, for sending what a well-behaved server never sends. It starts the
// program under test as the UI application would (one "daemon-start" argument naming its port), plays one
// case against the connection the program opens, and checks how the program takes it:
//
//   node tools/raw-peer/raw-peer.js --case <name> -- <program> [arguments before the start message]
//
// Cases: well-formed (a normal exchange, to show the peer itself speaks the protocol), nobody-listens (the
// port is closed before the program starts), garbage-upgrade, masked-frame, oversized-ping, reserved-opcode,
// random-bytes, invalid-utf8, cut-frame.
// After a violation the program must stay alive, not try to connect again (it connects once), log the end of
// its channel, and still end with status 0 on SIGTERM (its main loop still runs). Exit status 0 when every
// check passed. Uses only Node's own modules.
'use strict';
const net = require('net');
const crypto = require('crypto');
const { spawn } = require('child_process');

const args = process.argv.slice(2);
const dash = args.indexOf('--');
const caseName = args[args.indexOf('--case') + 1];
const command = dash >= 0 ? args.slice(dash + 1) : [];
if (args.indexOf('--case') < 0 || command.length === 0) {
  console.error('usage: raw-peer.js --case <name> -- <program> [arguments]');
  process.exit(2);
}

const started = Date.now();
const stamp = () => `[+${((Date.now() - started) / 1000).toFixed(3)}s]`;
let failures = 0;
function check(ok, what) {
  console.log(`${stamp()} ${ok ? 'PASS' : 'FAIL'} ${what}`);
  if (!ok) failures++;
  return ok;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(test, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (test()) return true;
    await sleep(20);
  }
  return test();
}

// ---- Frames ------------------------------------------------------------------------------------------

function frame(opcode, payload, { fin = true, mask = false, rsv = 0 } = {}) {
  const body = Buffer.from(payload);
  const len = body.length;
  const head = [(fin ? 0x80 : 0) | (rsv << 4) | opcode];
  const maskBit = mask ? 0x80 : 0;
  if (len < 126) head.push(maskBit | len);
  else if (len < 65536) head.push(maskBit | 126, len >> 8, len & 0xff);
  else throw new Error('frame too long for this peer');
  let out = Buffer.from(head);
  if (mask) {
    const key = Buffer.from([0x12, 0x34, 0x56, 0x78]);
    const masked = Buffer.from(body.map((b, i) => b ^ key[i % 4]));
    out = Buffer.concat([out, key, masked]);
  } else {
    out = Buffer.concat([out, body]);
  }
  return out;
}

// Client frames are masked; returns [frames, rest].
function parseFrames(buffer) {
  const frames = [];
  let at = 0;
  for (;;) {
    if (buffer.length - at < 2) break;
    const b0 = buffer[at], b1 = buffer[at + 1];
    let len = b1 & 0x7f, pos = at + 2;
    if (len === 126) {
      if (buffer.length < pos + 2) break;
      len = buffer.readUInt16BE(pos); pos += 2;
    } else if (len === 127) {
      if (buffer.length < pos + 8) break;
      len = Number(buffer.readBigUInt64BE(pos)); pos += 8;
    }
    const masked = (b1 & 0x80) !== 0;
    const key = masked ? buffer.subarray(pos, pos + 4) : null;
    if (masked) pos += 4;
    if (buffer.length < pos + len) break;
    const data = Buffer.from(buffer.subarray(pos, pos + len));
    if (key) for (let i = 0; i < data.length; i++) data[i] ^= key[i % 4];
    frames.push({ fin: (b0 & 0x80) !== 0, opcode: b0 & 0x0f, masked, data });
    at = pos + len;
  }
  return [frames, buffer.subarray(at)];
}

// ---- The program under test ----------------------------------------------------------------------------

const server = net.createServer();
const connections = [];
server.on('connection', (socket) => {
  const c = { socket, input: Buffer.alloc(0), request: null, frames: [], ended: false, upgraded: false };
  connections.push(c);
  console.log(`${stamp()} connection ${connections.length} accepted`);
  socket.on('data', (data) => {
    c.input = Buffer.concat([c.input, data]);
    if (!c.request) {
      const end = c.input.indexOf('\r\n\r\n');
      if (end < 0) return;
      c.request = c.input.subarray(0, end).toString('latin1');
      c.input = c.input.subarray(end + 4);
    }
    if (c.upgraded) {
      const [frames, rest] = parseFrames(c.input);
      c.input = rest;
      for (const f of frames) {
        c.frames.push(f);
        console.log(`${stamp()} received opcode ${f.opcode}${f.opcode === 8 ? ` code ${f.data.length >= 2 ? f.data.readUInt16BE(0) : 'none'}` : ''}: ${f.opcode === 1 ? f.data.toString('utf8').slice(0, 120) : `${f.data.length} bytes`}`);
      }
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => { c.ended = true; console.log(`${stamp()} connection ${connections.indexOf(c) + 1} ended`); });
});

function upgrade(c) {
  const key = /^sec-websocket-key:\s*(\S+)\s*$/im.exec(c.request)?.[1] ?? '';
  const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  c.socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  c.upgraded = true;
}

const closeCode = (c) => {
  const f = c.frames.find((x) => x.opcode === 8);
  return f && f.data.length >= 2 ? f.data.readUInt16BE(0) : null;
};
const texts = (c) => c.frames.filter((f) => f.opcode === 1).map((f) => f.data.toString('utf8'));

// A fixed sequence of "random" bytes, the same in every run.
function noise(count) {
  let x = 0x2545f491;
  const out = Buffer.alloc(count);
  for (let i = 0; i < count; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

const violations = {
  'masked-frame': { send: () => frame(1, '{"type":"masked"}', { mask: true }), code: 1002 },
  'oversized-ping': { send: () => frame(9, Buffer.alloc(126, 0x61)), code: 1002 },
  'reserved-opcode': { send: () => frame(3, 'reserved'), code: 1002 },
  'random-bytes': { send: () => noise(4096), code: undefined },
  'invalid-utf8': { send: () => frame(1, Buffer.from([0x7b, 0x22, 0xc3, 0x28, 0xff, 0xfe, 0x22, 0x7d])), code: 1007 },
};

async function main() {
  if (!['well-formed', 'nobody-listens', 'garbage-upgrade', 'cut-frame', ...Object.keys(violations)].includes(caseName)) {
    console.error(`unknown case ${caseName}`);
    process.exit(2);
  }
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  if (caseName === 'nobody-listens') await new Promise((r) => server.close(r));
  const start = JSON.stringify({ type: 'daemon-start', payload: { daemonOptions: { port, secret: 'raw-peer-secret' } } });
  const child = spawn(command[0], [...command.slice(1), start], { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { output.stdout += d; });
  child.stderr.on('data', (d) => { output.stderr += d; });
  let exit = null;
  child.on('exit', (code, signal) => { exit = { code, signal }; });
  const alive = () => exit === null;

  const finish = async () => {
    // Still serving its main loop: SIGTERM ends it from there with status 0.
    child.kill('SIGTERM');
    await waitFor(() => exit !== null, 10000);
    check(exit !== null && exit.code === 0, `SIGTERM ends the program with status 0 (got ${JSON.stringify(exit)})`);
    if (failures) process.stdout.write(`---- stdout\n${output.stdout}---- stderr\n${output.stderr}`);
    console.log(`${stamp()} ${failures ? `${failures} check(s) failed` : 'all checks passed'}`);
    if (server.listening) server.close();
    process.exit(failures ? 1 : 0);
  };

  const ending = /WebSocket: .*ws:\/\/127\.0\.0\.1:\d+\/: .*; nothing more is received or sent\n/;
  if (caseName === 'nobody-listens') {
    check(await waitFor(() => ending.test(output.stderr), 10000),
      `the failed connection is logged (${(ending.exec(output.stderr)?.[0] ?? '').trim()})`);
    check(/WebSocket: cannot connect to ws:\/\/127\.0\.0\.1:\d+\/: Connection refused;/.test(output.stderr), 'as refused');
    await sleep(1000);
    check(alive(), 'the program is still running');
    return finish();
  }
  if (!check(await waitFor(() => connections.length === 1 && connections[0].request, 10000), 'the program connects and sends its upgrade request')) return finish();
  const c = connections[0];

  if (caseName === 'garbage-upgrade') {
    c.socket.write(noise(300));
    c.socket.write('\r\n\r\n');
  } else {
    upgrade(c);
    check(await waitFor(() => texts(c).length >= 1, 10000), 'the first frame arrives');
    const first = texts(c)[0] ?? '';
    check(first.startsWith('{"type":"provide-secret"'), `the first frame is "provide-secret" (${first.slice(0, 40)})`);
    if (caseName === 'well-formed') {
      c.socket.write(frame(1, JSON.stringify({ type: 'raw-echo', payload: { cameraId: 'framed by hand' } })));
      c.socket.write(frame(9, 'are you there'));
      check(await waitFor(() => texts(c).some((t) => t.startsWith('{"type":"raw-echo"')), 10000), 'a hand-made text frame is served');
      check(await waitFor(() => c.frames.some((f) => f.opcode === 10 && f.data.toString() === 'are you there'), 10000), 'a ping is answered by its pong');
      check(alive() && !c.ended, 'the connection stays open');
      return finish();
    }
    if (caseName === 'cut-frame') {
      // A frame announcing 100 bytes, of which 10 arrive before the server goes.
      c.socket.write(Buffer.concat([Buffer.from([0x81, 100]), Buffer.from('{"type":"c')]));
      await sleep(200);
      c.socket.end();
    } else {
      c.socket.write(violations[caseName].send());
    }
  }

  check(await waitFor(() => c.ended, 10000), 'the program ends the connection');
  const wanted = violations[caseName]?.code;
  if (wanted !== undefined) check(closeCode(c) === wanted, `its close frame carries code ${wanted} (got ${closeCode(c)})`);
  check(await waitFor(() => ending.test(output.stderr), 5000),
    `the end of the channel is logged (${(ending.exec(output.stderr)?.[0] ?? '').trim()})`);
  await sleep(1500);
  check(alive(), 'the program is still running');
  check(connections.length === 1, `no second connection attempt (the program connects once; got ${connections.length})`);
  check(!/raw-peer-secret/.test(output.stdout + output.stderr), 'the secret is in no log');
  return finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
