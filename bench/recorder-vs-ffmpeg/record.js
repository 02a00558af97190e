'use strict';
// One benchmark recording of the recorder through the control channel, on the X display of $DISPLAY:
//   node record.js RECORDER WIDTH HEIGHT BITRATE SECONDS OUT-DIR
// Prints one line: "cpu=S peak_rss_kb=N rss_first_kb=N rss_last_kb=N segments=N delays_ms=d1,d2,...", where
// CPU is user+system of the recorder process up to "recorder-finished", peak_rss its VmHWM then (or
// the highest of its resident sizes sampled each 0.5 s, when higher), the two rss
// values its resident memory 10 s in and at the end, and each delay the time from a segment file's last
// modification to the arrival of its "hls-part-written", and each split delay the time from the creation of
// the next segment's file (the split, made when the frame that ends the segment arrives) to that arrival. File
// times come from the kernel's coarse clock (a tick, 4 ms here, behind): both delays read up to a tick long.
const fs = require('fs');
const path = require('path');
const { Recorder, recordingOptions, sleep, statusKb } = require(path.join(__dirname, '..', '..', 'Sources', 'recorder',
  'Program', 'tests', 'reliability', 'peer.js'));

const [program, width, height, bitRate, seconds, outDir] = process.argv.slice(2);
const ticks = 100; // USER_HZ on Linux
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const delays = [];
  const splitDelays = [];
  const r = new Recorder(program, { ...process.env, TMPDIR: outDir }, {
    dropOutput: true,
    onFrame: (f) => {
      if (f.type !== 'hls-part-written') return;
      const st = fs.statSync(f.payload.filePath, { bigint: true });
      delays.push(f.at - Number(st.mtimeNs) / 1e6);
      // The split: the next segment's file is created when the frame that ends this one arrives.
      const next = f.payload.filePath.replace(/(\d+)\.ts$/, (m, n) => `${Number(n) + 1}.ts`);
      if (fs.existsSync(next)) {
        const born = Number(fs.statSync(next, { bigint: true }).birthtimeNs) / 1e6;
        if (born > 0) splitDelays.push(f.at - born);
      }
    },
  });
  await r.start();
  const out = path.join(outDir, 'out');
  fs.mkdirSync(out);
  const options = recordingOptions(out, { width: Number(width), height: Number(height), bitRate: Number(bitRate) });
  if (!(await r.ask({ type: 'recorder-init', payload: { recordingOptions: options } }, 'recorder-initialized'))) {
    throw new Error('not initialized');
  }
  if (!(await r.ask({ type: 'recorder-start' }, 'recorder-started'))) throw new Error('not started');
  // The kernel updates VmHWM lazily; the samples taken each half second keep the peak honest.
  let sampledPeak = 0;
  const sampler = setInterval(() => { sampledPeak = Math.max(sampledPeak, statusKb(r.child.pid, 'VmRSS')); }, 500);
  await sleep(10000);
  const rssFirst = statusKb(r.child.pid, 'VmRSS');
  await sleep(Number(seconds) * 1000 - 10000);
  if (!(await r.ask({ type: 'finish' }, 'recorder-finished', 30000))) throw new Error('not finished');
  const cpu = cpuSeconds(r.child.pid);
  clearInterval(sampler);
  const peak = Math.max(statusKb(r.child.pid, 'VmHWM'), sampledPeak);
  const rssLast = statusKb(r.child.pid, 'VmRSS');
  r.kill('SIGTERM');
  await r.exit();
  await r.close();
  console.log(`cpu=${cpu.toFixed(2)} peak_rss_kb=${peak} rss_first_kb=${rssFirst} rss_last_kb=${rssLast} ` +
    `segments=${delays.length} delays_ms=${delays.map((d) => d.toFixed(2)).join(',')} ` +
    `split_delays_ms=${splitDelays.map((d) => d.toFixed(2)).join(',')}`);
  process.exit(0);
})().catch((e) => { console.error(`record.js: ${e.message}`); process.exit(1); });
