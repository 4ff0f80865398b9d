// A clock for tests: time only moves when the test advances it.
import type { Clock } from "../backend/clock";

interface Timer {
  id: number;
  at: number;
  every?: number;
  fn: () => void;
}

export interface ManualClock extends Clock {
  /** Moves time forward, firing due timers in order. */
  advance(ms: number): void;
  pending(): number;
}

export function manualClock(start = Date.UTC(2025, 2, 14, 8, 26, 53)): ManualClock {
  let now = start;
  let nextId = 1;
  let timers: Timer[] = [];
  const add = (fn: () => void, ms: number, every?: number) => {
    const t = { id: nextId++, at: now + Math.max(0, ms), every, fn };
    timers.push(t);
    return t.id;
  };
  const remove = (id: unknown) => {
    timers = timers.filter((t) => t.id !== id);
  };
  return {
    now: () => now,
    setTimeout: (fn, ms) => add(fn, ms),
    clearTimeout: remove,
    setInterval: (fn, ms) => add(fn, ms, Math.max(1, ms)),
    clearInterval: remove,
    pending: () => timers.length,
    advance(ms: number) {
      const end = now + ms;
      for (;;) {
        const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
        if (!due) break;
        now = due.at;
        if (due.every) due.at += due.every;
        else remove(due.id);
        due.fn();
      }
      now = end;
    },
  };
}
