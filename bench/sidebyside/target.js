// Local target of the side-by-side benchmark (bench/side_by_side.sh).
//
// Answers every request with "200 ok" and counts the ones that carry a body.
// A request stamped with "x-sent-ns" (CLOCK_MONOTONIC nanoseconds, as
// process.hrtime.bigint() reads it in any process on this machine) adds its
// send-to-arrival time to the latency list. A control server on a second port
// answers GET /reset and GET /stats (count, bytes, span between the first and
// the last arrival, latency percentiles); with STAMPS=1 also GET /stamps, the
// "x-sent-ns" and arrival stamps of every request since the last reset (for
// bench/hop_times.sh). Both listen on 127.0.0.1 only, on free
// ports, printed as one JSON line at start. The process ends by itself after
// MAX_SECONDS (default 3600).
'use strict';
const http = require('http');

const maxSeconds = Number(process.env.MAX_SECONDS || 3600);
const maxLatencies = 1000000;

let count = 0;
let bytes = 0;
let sized = 0; // requests whose body had the expected length
let first = 0n;
let last = 0n;
let latencies = [];
const expected = Number(process.env.BODY_BYTES || 1024);
const keepStamps = process.env.STAMPS === '1';
let stamps = []; // "sent arrived" pairs, CLOCK_MONOTONIC ns

const target = http.createServer((req, res) => {
  let n = 0;
  req.on('data', (chunk) => { n += chunk.length; });
  req.on('end', () => {
    const now = process.hrtime.bigint();
    if (n > 0) {
      count++;
      bytes += n;
      if (n === expected) sized++;
      if (first === 0n) first = now;
      last = now;
      const stamp = req.headers['x-sent-ns'];
      if (stamp && latencies.length < maxLatencies) latencies.push(Number(now - BigInt(stamp)) / 1e6);
      if (stamp && keepStamps && stamps.length < maxLatencies) stamps.push(`${stamp} ${now}`);
    }
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': 2 });
    res.end('ok');
  });
});
// Kept connections stay open between the steps of a run.
target.keepAliveTimeout = 120000;
target.headersTimeout = 125000;

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

const control = http.createServer((req, res) => {
  let out;
  if (req.url === '/reset') {
    count = 0; bytes = 0; sized = 0; first = 0n; last = 0n; latencies = []; stamps = [];
    out = { ok: true };
  } else if (req.url === '/stamps' && keepStamps) {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(stamps.join('\n') + '\n');
    return;
  } else if (req.url === '/stats') {
    const s = latencies.slice().sort((a, b) => a - b);
    const span = Number(last - first) / 1e9;
    out = {
      count, bytes, sized, span_s: span,
      rate: span > 0 ? (count - 1) / span : 0,
      lat_n: s.length, p50: percentile(s, 50), p90: percentile(s, 90), p99: percentile(s, 99),
      max: s.length ? s[s.length - 1] : null,
    };
  } else {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(out));
});

let listening = 0;
function ready() {
  if (++listening < 2) return;
  console.log(JSON.stringify({ target: target.address().port, control: control.address().port }));
}
target.listen(0, '127.0.0.1', ready);
control.listen(0, '127.0.0.1', ready);
setTimeout(() => process.exit(0), maxSeconds * 1000).unref();
