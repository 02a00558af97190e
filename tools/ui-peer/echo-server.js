#!/usr/bin/env node
// A WebSocket server for the client layer's tests: echoes every text frame and obeys a few "cmd:" frames.
// Prints "port N" once it listens on 127.0.0.1.
'use strict';
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: true, maxPayload: 64 << 20 });
let received = 0; // non-command frames of every connection
const countWaiters = [];

function settleCounts() {
  for (let i = countWaiters.length - 1; i >= 0; i--) {
    if (received >= countWaiters[i].want) {
      countWaiters[i].reply();
      countWaiters.splice(i, 1);
    }
  }
}

server.on('connection', (ws, req) => {
  const handshake = {
    path: req.url,
    protocol: req.headers['sec-websocket-protocol'] ?? null,
    offer: req.headers['sec-websocket-extensions'] ?? null,
    negotiated: ws.extensions,
  };
  let quiet = false;
  ws.on('pong', () => ws.send('pong'));
  ws.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    if (isBinary || !text.startsWith('cmd:')) {
      received++;
      settleCounts();
      if (!quiet) ws.send(data, { binary: isBinary });
      return;
    }
    const [, cmd, arg] = text.split(':');
    switch (cmd) {
      case 'headers': ws.send(JSON.stringify(handshake)); break;
      case 'ping': ws.ping(); break;
      case 'big': ws.send('0123456789abcdef'.repeat(Math.ceil(Number(arg) / 16)).slice(0, Number(arg))); break;
      case 'binary': ws.send(Buffer.from('binary'), { binary: true }); break;
      case 'close': ws.close(1000); break;
      case 'quiet': quiet = true; ws.send('quiet'); break;
      case 'count': {
        const want = Number(arg);
        const waiter = { want, reply: () => { clearTimeout(waiter.timer); ws.send(String(received)); } };
        waiter.timer = setTimeout(() => { countWaiters.splice(countWaiters.indexOf(waiter), 1); ws.send(String(received)); }, 10000);
        countWaiters.push(waiter);
        settleCounts();
        break;
      }
      default: ws.send('unknown command');
    }
  });
});

server.on('listening', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
