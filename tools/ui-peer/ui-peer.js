#!/usr/bin/env node
// Plays the desktop UI application on the control channel: listens on 127.0.0.1 (a free port), starts the
// given program with the "daemon-start" argument for that port and a secret, logs every frame it receives
// and runs a scenario of steps against it. Ends with "N passed, N failed"; exits 1 when a check failed.
//
//   node tools/ui-peer/ui-peer.js --scenario FILE [--secret TEXT] [--verbose] [--quiet] [--show TYPE,...]
//        [--var NAME=VALUE]... [--keep] [--x11-fixture PATH] -- PROGRAM [ARGS...]
// --quiet prints only failures, "say" and "progress" lines and the frames of the types given by --show;
// --var sets ${NAME} (a JSON value, else text).
//
// Without a scenario it only starts the program and logs frames until the program exits.
// Scenario: {"secret": "...", "env": {...}, "xvfb": {"screens": ["WxHxD", ...]}, "fixtures": [[ARG, ...], ...],
//            "arguments": [ARG, ...], "dirs": [DIR, ...], "steps": [step, ...]}
//   env        extra environment of the program (and of the fixtures)
//   xvfb       starts an Xvfb of the run's own first (DISPLAY for the program and the fixtures); with
//              "unlessDisplay" only when no DISPLAY is set, and its own "fixtures" only with that server
//   fixtures   windows of ovrel-x11-fixture (--x11-fixture, else the one beside PROGRAM), each started with
//              the arguments and waited for until it is ready
//   arguments  the program's arguments instead of the "daemon-start" message (usage and start-up tests)
//   dirs       folders created before the program starts (the UI makes a recording's output folder)
// Each run has a scratch folder, ${runDir}, removed at the end unless --keep. Texts in the scenario may use
// ${secret}, ${secretEscaped} (the secret as it reads inside a JSON string), ${port}, ${runDir}, ${display},
// ${scenarioDir} (the scenario file's folder) and the values that "capture" took from earlier replies. Steps:
//   {"send": {...}}                    send the object as one text frame
//   {"sendText": "..."}                send the text as one text frame
//   {"sendLarge": {"type": T, "field": F, "size": N}}  a frame whose payload field F is N bytes of text
//   {"sendRaw": HEX}                   one text frame of exactly these bytes (for invalid UTF-8)
//   {"sendBinary": "..."}              the text as one binary frame
//   {"sendPattern": [[TEXT, COUNT], ...]}   one text frame of each text repeated COUNT times, in order
//   {"expect": TYPE, "fields": {...}, "first": bool, "timeout": ms, "absent": ["a.0.b", ...],
//    "capture": {NAME: "a.0.b", ...}}
//                                      wait for the next frame of TYPE (after the last one expected); its
//                                      payload (decoded twice) must hold the fields; "first": it must be the
//                                      first frame of the connection; "absent": paths the payload lacks;
//                                      "capture": keep payload values by path
//                                      for ${NAME} in later steps
//   {"expectFile": {"path": P, "exists": bool, "minSize": N, "mode": "0600", "parentMode": "0700", "png": bool,
//                   "contains": TEXT, "ffprobe": {"streams": ["video", "audio"], "minDuration": s,
//                   "maxDuration": s, "audioChannels": N, "decodes": bool}}}
//                                      checks of a file (a "file://" URL is taken too)
//   {"expectFiles": {"dir": D, "suffix": ".ts", "pattern": REGEX, "count": N, "minCount": N}}
//                                      how many entries of a folder end with the suffix and match the pattern
//   {"expectNone": TYPE or "*", "within": ms}    no new frame of TYPE arrives within the time
//   {"expectOrdered": {"type": T, "count": N, "group": G, "seq": S}, "timeout": ms}
//                                      N frames of T, each group's S counting 0, 1, 2, ... without gaps
//   {"expectCount": {"type": T, "count": N}}     exactly N frames of T so far
//   {"expectLast": TYPE}               the last frame received so far is of TYPE
//   {"expectHandshake": {"path": P, "protocol": null, "extensions": E, "negotiated": bool}}
//   {"expectOutput": {"stream": "stdout"|"stderr", "contains": TEXT}, "timeout": ms}
//   {"expectNoOutput": [TEXT, ...]}    none of the texts in either stream so far
//                                      (both also take {"regex": R} in place of a text)
//   {"expectOutputCount": {"stream": S, "contains": TEXT, "count": N}}   the text appears N times so far
//   {"expectAlive": true}              the program has not exited
//   {"close": true}                    close the connection (code 1000)
//   {"expectClosed": true, "timeout": ms}   the program's side closes the connection; every frame it wrote
//                                      before that has then been received
//   {"sleep": ms}
//   {"say": TEXT}                      print a line
//   {"progress": {"for": ms, "label": TEXT, "count": TYPE}}   wait, printing a line each second (with the
//                                      number of TYPE frames so far)
//   {"signal": "SIGTERM", "times": N, "gap": ms}   send a signal to the program (N times, gap ms apart)
//   {"expectExit": STATUS, "timeout": ms}
'use strict';
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { WebSocketServer } = require('ws');
const shared = require('./helpers.js');

function parseArgs(argv) {
  const args = { secret: 'ui-peer-secret', verbose: false, keep: false, quiet: false, show: [], vars: {}, program: null,
    programArgs: [], fixture: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') { args.program = argv[i + 1]; args.programArgs = argv.slice(i + 2); break; }
    else if (a === '--scenario') args.scenario = argv[++i];
    else if (a === '--secret') args.secret = argv[++i];
    else if (a === '--verbose') args.verbose = true;
    else if (a === '--keep') args.keep = true;
    else if (a === '--quiet') args.quiet = true;
    else if (a === '--show') args.show.push(...argv[++i].split(','));
    else if (a === '--var') {
      const [name, ...rest] = argv[++i].split('=');
      const text = rest.join('=');
      try { args.vars[name] = JSON.parse(text); } catch (e) { args.vars[name] = text; }
    }
    else if (a === '--x11-fixture') args.fixture = argv[++i];
    else { console.error(`ui-peer: unknown argument ${a}`); process.exit(2); }
  }
  if (!args.program) { console.error('ui-peer: no program given (-- PROGRAM [ARGS...])'); process.exit(2); }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const scenario = args.scenario ? JSON.parse(fs.readFileSync(args.scenario, 'utf8')) : null;
const secret = scenario?.secret ?? args.secret;
const started = Date.now();
const stamp = () => `[+${((Date.now() - started) / 1000).toFixed(3)}s]`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The running log; --quiet keeps only failures, "say" and "progress" lines and the frames named by --show.
const log = (line) => { if (!args.quiet) console.log(line); };

let passed = 0, failed = 0;
function check(ok, what) {
  if (ok) passed++; else failed++;
  if (!ok || !args.quiet) console.log(`${stamp()} ${ok ? 'PASS' : 'FAIL'} ${what}`);
  return ok;
}

// What the peer has seen.
const frames = [];          // {text, type, payload}
let cursor = 0;             // frames before it were matched by an expect step
let socket = null, handshake = null;
const output = { stdout: '', stderr: '' };
let exitStatus = null;      // number, or "signal NAME"
const waiters = new Set();
function notify() { for (const w of waiters) w(); }
function waitFor(condition, timeout) {
  return new Promise((resolve) => {
    if (condition()) return resolve(true);
    const done = (ok) => { waiters.delete(poll); clearTimeout(timer); resolve(ok); };
    const poll = () => { if (condition()) done(true); };
    const timer = setTimeout(() => done(condition()), timeout);
    waiters.add(poll);
  });
}

function decodeFrame(text) {
  const frame = { text, type: undefined, payload: undefined };
  try {
    const envelope = JSON.parse(text);
    frame.type = envelope.type;
    if ('payload' in envelope) frame.payload = typeof envelope.payload === 'string' ? JSON.parse(envelope.payload) : { notAString: envelope.payload };
  } catch (e) {
    frame.type = `<undecodable: ${e.message}>`;
  }
  return frame;
}

function contains(actual, expected) {
  if (expected === null || typeof expected !== 'object') return actual === expected;
  if (actual === null || typeof actual !== 'object') return false;
  if (Array.isArray(expected)) return Array.isArray(actual) && expected.length === actual.length && expected.every((e, i) => contains(actual[i], e));
  return Object.keys(expected).every((k) => contains(actual[k], expected[k]));
}

const secretEscaped = JSON.stringify(secret).slice(1, -1);
let port = 0;
const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-peer-'));
const vars = { runDir, display: '', scenarioDir: args.scenario ? path.dirname(path.resolve(args.scenario)) : '', ...args.vars };
function substitute(value) {
  // A text that is only "${name}" takes the value itself, so that numbers and booleans stay what they are.
  const whole = typeof value === 'string' && /^\$\{(\w+)\}$/.exec(value);
  if (whole && whole[1] in vars && typeof vars[whole[1]] !== 'string') return vars[whole[1]];
  if (typeof value === 'string') {
    return value.replaceAll('${secretEscaped}', secretEscaped).replaceAll('${secret}', secret).replaceAll('${port}', String(port))
      .replace(/\$\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
  }
  if (Array.isArray(value)) return value.map(substitute);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v)]));
  return value;
}

function send(text) {
  if (!socket || socket.readyState !== socket.OPEN) return check(false, 'send: no open connection');
  socket.send(text);
  const shown = text.length > 200 ? `${text.slice(0, 200)}... (${text.length} bytes)` : text;
  log(`${stamp()} sent: ${shown}`);
  return true;
}

function sendBytes(bytes, binary) {
  if (!socket || socket.readyState !== socket.OPEN) return check(false, 'send: no open connection');
  socket.send(bytes, { binary });
  log(`${stamp()} sent ${binary ? 'binary' : 'raw text'} frame: ${bytes.length} bytes ${bytes.subarray(0, 32).toString('hex')}`);
  return true;
}

// A value of the payload by a path of keys and indices ("windowsInfoArrayString.0.screenshotPath").
function pick(value, keyPath) {
  return keyPath.split('.').reduce((v, k) => (v === undefined || v === null ? undefined : v[/^\d+$/.test(k) ? Number(k) : k]), value);
}

function localPath(p) { return p.startsWith('file://') ? decodeURIComponent(new URL(p).pathname) : p; }

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name,channels', '-of', 'json', file], { encoding: 'utf8' });
  if (r.status !== 0) return { error: r.stderr || `ffprobe exited with ${r.status}` };
  try { return JSON.parse(r.stdout); } catch (e) { return { error: e.message }; }
}

function checkFile(e) {
  const file = localPath(e.path);
  const exists = fs.existsSync(file);
  if (e.exists === false) return check(!exists, `${file} does not exist`);
  if (!check(exists, `${file} exists`)) return;
  const st = fs.statSync(file);
  if (e.minSize !== undefined) check(st.size >= e.minSize, `${file} holds at least ${e.minSize} bytes (got ${st.size})`);
  if (e.mode !== undefined) check((st.mode & 0o777) === parseInt(e.mode, 8), `${file} has mode ${e.mode} (got ${(st.mode & 0o777).toString(8)})`);
  if (e.parentMode !== undefined) {
    const parent = fs.lstatSync(path.dirname(file));
    check(parent.isDirectory() && (parent.mode & 0o777) === parseInt(e.parentMode, 8), `${path.dirname(file)} is a folder of mode ${e.parentMode} (got ${(parent.mode & 0o777).toString(8)})`);
  }
  if (e.png) {
    const head = fs.readFileSync(file).subarray(0, 8).toString('hex');
    check(head === '89504e470d0a1a0a', `${file} is a PNG`);
  }
  if (e.contains !== undefined) check(fs.readFileSync(file, 'utf8').includes(e.contains), `${file} contains ${JSON.stringify(e.contains)}`);
  if (e.ffprobe) {
    const f = e.ffprobe, info = probe(file);
    if (!check(!info.error, `ffprobe reads ${file}${info.error ? `: ${info.error.trim()}` : ''}`)) return;
    const types = (info.streams ?? []).map((x) => x.codec_type);
    if (f.streams) check(f.streams.every((t) => types.includes(t)), `${file} has streams ${f.streams} (got ${types})`);
    const audio = (info.streams ?? []).find((x) => x.codec_type === 'audio');
    if (f.audioChannels !== undefined) check(audio?.channels === f.audioChannels, `${file} has ${f.audioChannels} audio channels (got ${audio?.channels})`);
    const duration = Number(info.format?.duration);
    if (f.minDuration !== undefined) check(duration >= f.minDuration, `${file} lasts at least ${f.minDuration} s (got ${duration})`);
    if (f.maxDuration !== undefined) check(duration <= f.maxDuration, `${file} lasts at most ${f.maxDuration} s (got ${duration})`);
    if (f.decodes) {
      const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
      check(r.status === 0 && r.stderr.trim() === '', `ffmpeg decodes ${file} without errors${r.stderr.trim() ? `: ${r.stderr.trim().split('\n')[0]}` : ''}`);
    }
  }
}

function checkFiles(e) {
  const dir = localPath(e.dir);
  const entries = fs.existsSync(dir)
    ? fs.readdirSync(dir).filter((n) => (!e.suffix || n.endsWith(e.suffix)) && (!e.pattern || new RegExp(e.pattern).test(n)))
    : [];
  const what = `${dir} holds ${e.suffix ? `"${e.suffix}" ` : ''}${e.pattern ? `/${e.pattern}/ ` : ''}entries`;
  if (e.count !== undefined) check(entries.length === e.count, `${what}: ${e.count} (got ${entries.length}: ${entries.slice(0, 5)})`);
  if (e.minCount !== undefined) check(entries.length >= e.minCount, `${what}: at least ${e.minCount} (got ${entries.length})`);
}

function matches(text, e) { return e.regex !== undefined ? new RegExp(e.regex, 'm').test(text) : text.includes(e.contains); }

async function runStep(step) {
  step = substitute(step);
  const timeout = step.timeout ?? 15000;
  if ('send' in step) return send(JSON.stringify(step.send));
  if ('sendText' in step) return send(step.sendText);
  if ('sendRaw' in step) return sendBytes(Buffer.from(step.sendRaw, 'hex'), false);
  if ('sendBinary' in step) return sendBytes(Buffer.from(step.sendBinary, 'utf8'), true);
  if ('sendPattern' in step) return send(step.sendPattern.map(([text, count]) => text.repeat(count)).join(''));
  if ('sendLarge' in step) {
    const { type, field, size } = step.sendLarge;
    return send(JSON.stringify({ type, payload: { [field]: 'x'.repeat(size) } }));
  }
  if ('expect' in step) {
    const type = step.expect;
    let found = -1;
    const ok = await waitFor(() => {
      found = frames.findIndex((f, i) => i >= cursor && f.type === type);
      return found >= 0;
    }, timeout);
    if (!check(ok, `a "${type}" frame arrives`)) return;
    if (step.first) check(found === 0, `"${type}" is the first frame`);
    if (step.fields) check(contains(frames[found].payload, step.fields), `"${type}" payload holds ${JSON.stringify(step.fields)} (got ${JSON.stringify(frames[found].payload)})`);
    for (const keyPath of step.absent ?? []) check(pick(frames[found].payload, keyPath) === undefined, `"${type}" payload has no ${keyPath}`);
    for (const [name, keyPath] of Object.entries(step.capture ?? {})) {
      const value = pick(frames[found].payload, keyPath);
      if (check(value !== undefined, `"${type}" payload has ${keyPath} (for \${${name}})`)) vars[name] = value;
    }
    cursor = found + 1;
    return;
  }
  if ('expectNone' in step) {
    const type = step.expectNone, from = frames.length;
    await sleep(step.within ?? 1000);
    const extra = frames.slice(from).filter((f) => type === '*' || f.type === type);
    return check(extra.length === 0, `no "${type}" frame within ${step.within ?? 1000} ms${extra.length ? ` (got ${extra[0].text})` : ''}`);
  }
  if ('expectOrdered' in step) {
    const { type, count, group, seq } = step.expectOrdered;
    const ofType = () => frames.filter((f) => f.type === type);
    await waitFor(() => ofType().length >= count, timeout);
    const got = ofType();
    const next = new Map();
    let inOrder = true;
    for (const f of got) {
      const g = f.payload?.[group], s = f.payload?.[seq];
      if (s !== (next.get(g) ?? 0)) inOrder = false;
      next.set(g, (next.get(g) ?? 0) + 1);
    }
    return check(got.length === count && inOrder, `${count} "${type}" frames, whole and in order per ${group} (got ${got.length}, ordered: ${inOrder})`);
  }
  if ('expectCount' in step) {
    const { type, count } = step.expectCount;
    const n = frames.filter((f) => f.type === type).length;
    return check(n === count, `${count} "${type}" frames (got ${n})`);
  }
  if ('expectLast' in step) {
    const last = frames[frames.length - 1];
    return check(last?.type === step.expectLast, `the last frame is "${step.expectLast}" (got ${last?.type})`);
  }
  if ('expectHandshake' in step) {
    const e = step.expectHandshake;
    const ok = handshake !== null && (e.path === undefined || handshake.path === e.path) &&
      (e.protocol === undefined || handshake.protocol === e.protocol) &&
      (e.extensions === undefined || handshake.extensions === e.extensions) &&
      (e.negotiated === undefined || handshake.negotiated === e.negotiated);
    return check(ok, `handshake ${JSON.stringify(e)} (got ${JSON.stringify(handshake)})`);
  }
  if ('expectOutput' in step) {
    const e = step.expectOutput;
    const ok = await waitFor(() => matches(output[e.stream], e), timeout);
    return check(ok, `${e.stream} ${e.regex !== undefined ? `matches /${e.regex}/` : `contains ${JSON.stringify(e.contains)}`}`);
  }
  if ('expectNoOutput' in step) {
    for (const item of step.expectNoOutput) {
      const e = typeof item === 'string' ? { contains: item } : item;
      const where = ['stdout', 'stderr'].filter((s) => matches(output[s], e));
      check(where.length === 0, `${JSON.stringify(e.regex ?? e.contains)} appears in no output${where.length ? ` (found in ${where})` : ''}`);
    }
    return;
  }
  if ('expectOutputCount' in step) {
    const { stream, contains: text, count } = step.expectOutputCount;
    const n = output[stream].split(text).length - 1;
    return check(n === count, `${stream} holds ${JSON.stringify(text)} ${count} times (got ${n})`);
  }
  if ('expectFile' in step) return checkFile(step.expectFile);
  if ('expectFiles' in step) return checkFiles(step.expectFiles);
  if ('expectAlive' in step) return check(exitStatus === null, `the program is still running (exit: ${exitStatus})`);
  if ('close' in step) { socket?.close(1000); log(`${stamp()} closed the connection`); return; }
  if ('expectClosed' in step) {
    const ok = await waitFor(() => closed, timeout);
    return check(ok, 'the connection is closed');
  }
  if ('sleep' in step) return sleep(step.sleep);
  if ('say' in step) { console.log(`${stamp()} ${step.say}`); return; }
  if ('progress' in step) {
    const { for: ms, label = 'waiting', count } = step.progress;
    for (let done = 0; done < ms; done += 1000) {
      await sleep(Math.min(1000, ms - done));
      const n = count ? `, ${frames.filter((f) => f.type === count).length} ${count} so far` : '';
      console.log(`${stamp()} ${label}: ${Math.min(done + 1000, ms) / 1000} of ${ms / 1000} s${n}`);
    }
    return;
  }
  if ('signal' in step) {
    for (let i = 0; i < (step.times ?? 1); i++) {
      if (i > 0) await sleep(step.gap ?? 0);
      child.kill(step.signal);
      log(`${stamp()} sent ${step.signal}`);
    }
    return;
  }
  if ('expectExit' in step) {
    const ok = await waitFor(() => exitStatus !== null, timeout);
    return check(ok && exitStatus === step.expectExit, `the program exits with ${step.expectExit} (got ${exitStatus})`);
  }
  check(false, `unknown step ${JSON.stringify(step)}`);
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: true, maxPayload: 64 << 20 });
let child = null;
let closed = false;

server.on('connection', (ws, req) => {
  if (socket) { ws.close(1008, 'one connection only'); return; }
  socket = ws;
  handshake = {
    path: req.url,
    protocol: req.headers['sec-websocket-protocol'] ?? null,
    extensions: req.headers['sec-websocket-extensions'] ?? null,
    negotiated: ws.extensions.includes('permessage-deflate'),
  };
  log(`${stamp()} connected: ${JSON.stringify(handshake)}`);
  ws.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    const frame = isBinary ? { text, type: '<binary>' } : decodeFrame(text);
    frames.push(frame);
    log(`${stamp()} frame: ${text.length > 300 ? `${text.slice(0, 300)}... (${text.length} bytes)` : text}`);
    if (args.show.includes(frame.type)) console.log(`${stamp()} ${frame.type}${frame.payload !== undefined ? ` ${JSON.stringify(frame.payload)}` : ''}`);
    notify();
  });
  ws.on('close', () => { closed = true; log(`${stamp()} connection closed`); notify(); });
  notify();
});

// Helpers the run starts before the program and ends after it: an Xvfb and fixture windows.
// Each is ended and waited for in turn, the X server last, so no fixture sees its server go first.
const helpers = [];
const endHelpers = () => shared.endHelpers(helpers, 2000);
// Should the peer itself fail, no helper outlives it.
process.on('exit', () => { for (const h of helpers) { try { h.kill('SIGKILL'); } catch (e) { /* gone */ } } });
async function endRun(status) {
  await endHelpers();
  if (!args.keep) fs.rmSync(runDir, { recursive: true, force: true });
  else console.log(`ui-peer: kept ${runDir}`);
  process.exit(status);
}

async function startFixture(fixtureArgs, env) {
  const program = args.fixture ?? path.join(path.dirname(args.program), 'ovrel-x11-fixture');
  await shared.startFixture(program, fixtureArgs, env, helpers);
}

// Interrupted by hand (the demo): the program gets the same signal from the terminal; end the rest after it.
for (const name of ['SIGINT', 'SIGTERM']) {
  process.on(name, async () => {
    if (child && exitStatus === null) { child.kill(name); await waitFor(() => exitStatus !== null, 15000); }
    await endRun(130);
  });
}

server.on('listening', async () => {
  port = server.address().port;
  log(`ui-peer: listening on port ${port}`);
  const env = { ...process.env };
  try {
    if (scenario?.xvfb && !(scenario.xvfb.unlessDisplay && process.env.DISPLAY)) {
      vars.display = await shared.startXvfb(scenario.xvfb.screens ?? ['1280x720x24'], helpers);
      env.DISPLAY = vars.display;
      log(`${stamp()} Xvfb on ${vars.display}`);
      for (const fixture of scenario.xvfb.fixtures ?? []) await startFixture(substitute(fixture), env);
    } else {
      vars.display = process.env.DISPLAY ?? '';
    }
    Object.assign(env, substitute(scenario?.env ?? {}));
    for (const dir of substitute(scenario?.dirs ?? [])) fs.mkdirSync(dir, { recursive: true });
    for (const fixture of scenario?.fixtures ?? []) await startFixture(substitute(fixture), env);
  } catch (e) {
    console.log(`ui-peer: ${e.message}`);
    await endRun(1);
    return;
  }
  const daemonStart = JSON.stringify({ type: 'daemon-start', payload: { daemonOptions: { port, secret } } });
  const programArgs = scenario?.arguments ? substitute(scenario.arguments) : [daemonStart, ...args.programArgs];
  child = spawn(args.program, programArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  for (const stream of ['stdout', 'stderr']) {
    child[stream].on('data', (chunk) => {
      output[stream] += chunk.toString('utf8');
      if (args.verbose) process.stdout.write(chunk.toString('utf8').replace(/^/gm, `  ${stream}| `));
      notify();
    });
  }
  child.on('exit', (code, signal) => {
    exitStatus = code !== null ? code : `signal ${signal}`;
    log(`${stamp()} program exited: ${exitStatus}`);
    notify();
  });
  child.on('error', (e) => { console.log(`ui-peer: cannot start ${args.program}: ${e.message}`); exitStatus = 'not started'; notify(); });

  if (scenario) {
    for (const step of scenario.steps) await runStep(step);
    if (exitStatus === null) child.kill('SIGKILL');
    if (failed > 0 && !args.verbose) {
      for (const stream of ['stdout', 'stderr']) {
        const lines = output[stream].split('\n').map((l) => (l.length > 300 ? `${l.slice(0, 300)}...` : l));
        console.log(`--- last lines of the program's ${stream}:`);
        console.log(lines.slice(-40).join('\n'));
      }
    }
    if (!args.quiet || failed > 0) console.log(`${passed} passed, ${failed} failed`);
    await waitFor(() => exitStatus !== null, 5000);
    await endRun(failed > 0 ? 1 : 0);
  } else {
    await waitFor(() => exitStatus !== null, 2 ** 31 - 1);
    await endRun(0);
  }
});
