// The hops of single deliveries, from a system-wide kernel trace (perf
// record -k mono: scheduler wake-ups and switches, every system call's entry
// and exit) and the target's "x-sent-ns"/arrival stamps, all on
// CLOCK_MONOTONIC. Used by bench/hop_times.sh.
//
//   node bench/hop_times.js hops <trace> <stamps> <label> sender=PID target=PID [relay=PID client=PID]
//     Prints "label hop microseconds" for every delivery and hop found, and
//     "label calls <names>" with the client's system calls between reading
//     the "deliver" frame and sending the local request.
//   node bench/hop_times.js summary <results>
//     Median and 90th percentile of every hop for every label.
//
// At a steady low rate the deliveries do not overlap (each is through in
// a few milliseconds, the next one starts 10 ms later), so each one's events
// are found in order after its send stamp: the sender's write, the relay's
// wake-up, read and send, the client's wake-up, read and send, the target's
// wake-up and read, and back.
'use strict';
const fs = require('fs');

const READS = new Set([0, 17, 19, 45, 47]); // read, pread64, readv, recvfrom, recvmsg
const WRITES = new Set([1, 18, 20, 44, 46]); // write, pwrite64, writev, sendto, sendmsg
const NAMES = {
  0: 'read', 1: 'write', 7: 'poll', 12: 'brk', 16: 'ioctl', 17: 'pread64', 18: 'pwrite64', 19: 'readv', 20: 'writev', 23: 'select',
  39: 'getpid', 41: 'socket', 42: 'connect', 44: 'sendto', 45: 'recvfrom', 46: 'sendmsg', 47: 'recvmsg', 54: 'setsockopt', 55: 'getsockopt', 72: 'fcntl', 202: 'futex',
  228: 'clock_gettime', 230: 'clock_nanosleep', 232: 'epoll_wait', 233: 'epoll_ctl', 281: 'epoll_pwait',
  284: 'eventfd', 286: 'timerfd_settime', 287: 'timerfd_gettime', 318: 'getrandom', 441: 'epoll_pwait2',
};
const WINDOW_NS = 8_000_000n; // a delivery's events lie within 8 ms of its send stamp

function parseTrace(file) {
  const line = /^\s*(.*?)\s+(\d+)\/(\d+)\s+\[(\d+)\]\s+(\d+)\.(\d+):\s+(\S+?):?\s+(.*)$/;
  const events = [];
  const tgidOf = new Map();
  for (const text of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = line.exec(text);
    if (!m) continue;
    const [, , pid, tid, cpu, sec, frac, name, rest] = m;
    const t = BigInt(sec) * 1_000_000_000n + BigInt(frac.padEnd(9, '0').slice(0, 9));
    const e = { t, tgid: Number(pid), tid: Number(tid), cpu: Number(cpu) };
    if (e.tid !== 0) tgidOf.set(e.tid, e.tgid);
    if (name.endsWith('sys_enter')) {
      const s = /NR (\d+) \(([0-9a-f]+)/.exec(rest);
      if (!s) continue;
      Object.assign(e, { kind: 'enter', nr: Number(s[1]), fd: parseInt(s[2], 16) });
    } else if (name.endsWith('sys_exit')) {
      const s = /NR (\d+) = (-?\d+)/.exec(rest);
      if (!s) continue;
      Object.assign(e, { kind: 'exit', nr: Number(s[1]), ret: Number(s[2]) });
    } else if (name.endsWith('sched_switch')) {
      const s = /next_pid=(\d+)/.exec(rest);
      if (!s) continue;
      Object.assign(e, { kind: 'switch', next: Number(s[1]) });
    } else if (name.endsWith('sched_wakeup')) {
      const s = /pid=(\d+)/.exec(rest);
      if (!s) continue;
      Object.assign(e, { kind: 'wakeup', wakee: Number(s[1]) });
    } else {
      continue;
    }
    events.push(e);
  }
  events.sort((a, b) => (a.t < b.t ? -1 : a.t > b.t ? 1 : 0));
  return { events, tgidOf };
}

function hops(args) {
  const [traceFile, stampsFile, label, ...rest] = args;
  const pids = Object.fromEntries(rest.map((a) => a.split('=')).map(([k, v]) => [k, Number(v)]));
  const { events, tgidOf } = parseTrace(traceFile);
  const proc = (tid) => tgidOf.get(tid);
  const stamps = fs.readFileSync(stampsFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => l.split(' ').map(BigInt));

  const firstAt = (t) => {
    let lo = 0;
    let hi = events.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (events[mid].t < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  };
  // The first event at or after index `from` (and before `until`) matching `pred`.
  const find = (from, until, pred) => {
    for (let i = from; i < events.length && events[i].t < until; i++) if (pred(events[i])) return i;
    return -1;
  };
  const isRead = (pid) => (e) => e.kind === 'exit' && e.tgid === pid && READS.has(e.nr) && e.ret > 0;
  // Writes on sockets: standard output and error (event lines, logs) are not hops.
  const isSend = (pid) => (e) => e.kind === 'enter' && e.tgid === pid && WRITES.has(e.nr) && e.fd > 2;
  const woke = (pid) => (e) => e.kind === 'wakeup' && proc(e.wakee) === pid;
  const ran = (pid) => (e) => e.kind === 'switch' && proc(e.next) === pid;
  const us = (a, b) => Number(b - a) / 1000;
  const out = [];
  const emit = (hop, a, b) => {
    if (a !== undefined && b !== undefined) out.push(`${label} ${hop} ${us(a, b).toFixed(1)}`);
  };

  // One process's part: woken after `after` (index), on a CPU, its read;
  // returns the read's index or -1. Wake-up and switch-in are reported when
  // the process was asleep.
  const arrive = (who, pid, after, until) => {
    const rd = find(after + 1, until, isRead(pid));
    if (rd < 0) return -1;
    const wk = find(after + 1, events[rd].t + 1n, woke(pid));
    if (wk >= 0) {
      const on = find(wk + 1, events[rd].t + 1n, ran(pid));
      emit(`${who} woken`, events[after].t, events[wk].t);
      if (on >= 0) {
        emit(`${who} on a CPU after the wake-up`, events[wk].t, events[on].t);
        emit(`${who} on a CPU to its read`, events[on].t, events[rd].t);
        out.push(`${label} ${who} woken on the waker's CPU ${events[on].cpu === events[after].cpu ? 1 : 0}`);
      }
    } else {
      out.push(`${label} ${who} already awake 1`);
    }
    return rd;
  };

  // A process passing the delivery on: woken after `after`, its read, then
  // its send; returns both indexes (-1 when missing).
  const passOn = (who, pid, after, until, readHop, workHop) => {
    const rd = arrive(who, pid, after, until);
    if (rd < 0) return [-1, -1];
    emit(readHop, events[after].t, events[rd].t);
    const sd = find(rd + 1, until, isSend(pid));
    if (sd >= 0) emit(workHop, events[rd].t, events[sd].t);
    return [rd, sd];
  };

  for (const [sent, arrived] of stamps) {
    const until = sent + WINDOW_NS;
    const sw = find(firstAt(sent), until, isSend(pids.sender));
    if (sw < 0) continue;
    emit('sender: stamp to its write', sent, events[sw].t);
    emit('send stamp to target arrival', sent, arrived);
    if (!pids.relay) {
      const trd = arrive('target', pids.target, sw, until);
      if (trd < 0) continue;
      emit('target: sender write to target read', events[sw].t, events[trd].t);
      emit('target: read to arrival stamp', events[trd].t, arrived);
      continue;
    }
    const [, rsd] = passOn('relay', pids.relay, sw, until,
      'relay: sender write to relay read', 'relay: webhook read to "deliver" send');
    if (rsd < 0) continue;
    const [crd, csd] = passOn('client', pids.client, rsd, until,
      'client: relay send to client read', 'client: frame read to local request send');
    if (csd < 0) continue;
    const calls = [];
    for (let i = crd + 1; i < csd; i++) {
      const e = events[i];
      if (e.kind === 'enter' && e.tgid === pids.client) calls.push(NAMES[e.nr] || `nr${e.nr}`);
    }
    out.push(`${label} calls ${calls.join(',') || '-'}`);
    const trd = arrive('target', pids.target, csd, until);
    if (trd < 0) continue;
    emit('target: client send to target read', events[csd].t, events[trd].t);
    emit('target: read to arrival stamp', events[trd].t, arrived);
    // And back: each step is the first matching event after the one before.
    const back = [
      ['back: target read to its answer', isSend(pids.target)],
      ['back: target answer to client read', isRead(pids.client)],
      ['back: client answer read to "deliver_resp" send', isSend(pids.client)],
      ['back: client send to relay read', isRead(pids.relay)],
      ['back: relay read to answer send', isSend(pids.relay)],
    ];
    let at = trd;
    for (const [hop, matches] of back) {
      const next = find(at + 1, until, matches);
      if (next < 0) break;
      emit(hop, events[at].t, events[next].t);
      at = next;
    }
  }
  process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
}

function summary([file]) {
  const values = new Map(); // label -> hop -> numbers
  const order = [];
  const calls = new Map(); // label -> sequence -> count
  for (const l of fs.readFileSync(file, 'utf8').split('\n')) {
    if (!l) continue;
    const sp = l.indexOf(' ');
    const label = l.slice(0, sp);
    const rest = l.slice(sp + 1);
    if (rest.startsWith('calls ')) {
      const c = calls.get(label) || new Map();
      const seq = rest.slice(6);
      c.set(seq, (c.get(seq) || 0) + 1);
      calls.set(label, c);
      continue;
    }
    const at = rest.lastIndexOf(' ');
    const hop = rest.slice(0, at);
    if (!order.includes(hop)) order.push(hop);
    const byHop = values.get(label) || new Map();
    const v = byHop.get(hop) || [];
    v.push(Number(rest.slice(at + 1)));
    byHop.set(hop, v);
    values.set(label, byHop);
  }
  const labels = [...values.keys()];
  const pct = (s, p) => s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
  const cell = (v, hop) => {
    if (!v || !v.length) return '-';
    if (/woken on|already awake/.test(hop)) return `${v.filter((x) => x === 1).length}/${v.length}`;
    const s = [...v].sort((a, b) => a - b);
    return `${pct(s, 50).toFixed(1)} / ${pct(s, 90).toFixed(1)}`;
  };
  const w = Math.max(...order.map((h) => h.length)) + 2;
  console.log(`${'hop (µs: median / p90; counts: times / deliveries)'.padEnd(w)}${labels.map((l) => l.padStart(22)).join('')}`);
  for (const hop of order) {
    console.log(`${hop.padEnd(w)}${labels.map((l) => cell(values.get(l).get(hop), hop).padStart(22)).join('')}`);
  }
  for (const [label, c] of calls) {
    const top = [...c.entries()].sort((a, b) => b[1] - a[1]).slice(0, 4);
    console.log(`${label}: client's system calls from the frame read to the local request's send:`);
    for (const [seq, n] of top) console.log(`  ${n} x ${seq}`);
  }
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'hops') hops(args);
else if (mode === 'summary') summary(args);
else {
  console.error('usage: node bench/hop_times.js hops|summary ...');
  process.exit(2);
}
