// Open-loop sender of the side-by-side benchmark: RATE POSTs a second for
// SECONDS seconds to URL (at most RATE x SECONDS requests; it gives up waiting
// for answers SECONDS + 15 s after the start), each stamped with "x-sent-ns" so
// the target can measure send-to-arrival. Prints one JSON line: requests
// sent and answered, errors, answers that were not 2xx, and the round trip's
// p50/p90/p99 in milliseconds. Loopback only.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const url = new URL(process.env.URL);
if (url.hostname !== '127.0.0.1' && url.hostname !== 'localhost') throw new Error('loopback URLs only');
const rate = Number(process.env.RATE || 100);
const seconds = Number(process.env.SECONDS || 20);
const body = fs.readFileSync(process.env.PAYLOAD || path.join(__dirname, 'payload.json'));
const total = Math.round(rate * seconds);
const gapNs = 1e9 / rate;
const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });

const roundTrips = [];
let sent = 0;
let answered = 0;
let errors = 0;
let non2xx = 0;
let finished = false;
const start = process.hrtime.bigint();

function finish() {
  if (finished) return;
  finished = true;
  const s = roundTrips.sort((a, b) => a - b);
  const pct = (p) => (s.length ? s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))] : null);
  console.log(JSON.stringify({
    sent, answered, errors, non2xx, seconds: Number(process.hrtime.bigint() - start) / 1e9,
    p50: pct(50), p90: pct(90), p99: pct(99),
  }));
  process.exit(0);
}

function done() {
  if (answered + errors >= total) finish();
}

function sendOne() {
  const stamp = process.hrtime.bigint();
  sent++;
  const req = http.request({
    host: url.hostname, port: url.port, path: url.pathname + url.search, method: 'POST', agent,
    headers: {
      'content-type': 'application/json', 'content-length': body.length,
      'x-github-event': 'issues', 'x-sent-ns': stamp.toString(),
    },
  }, (res) => {
    res.resume();
    res.on('end', () => {
      answered++;
      if (res.statusCode < 200 || res.statusCode >= 300) non2xx++;
      roundTrips.push(Number(process.hrtime.bigint() - stamp) / 1e6);
      done();
    });
  });
  req.on('error', () => { errors++; done(); });
  req.end(body);
}

function tick() {
  const elapsed = Number(process.hrtime.bigint() - start);
  while (sent < total && sent * gapNs <= elapsed) sendOne();
  if (sent < total) setTimeout(tick, Math.max(0, (sent * gapNs - elapsed) / 1e6));
}

setTimeout(finish, (seconds + 15) * 1000);
tick();
