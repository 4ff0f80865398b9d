// The simulated backend, plus a way for a test to send any event to the
// page's subscriptions.
import { createSimulatedBackend } from "../backend/simulated";
import type { Backend, EventName, EventPayloads } from "../backend/types";
import type { ManualClock } from "./manualClock";

export function harness(clock: ManualClock) {
  const sim = createSimulatedBackend(clock);
  const extra = new Map<string, Array<(p: unknown) => void>>();
  const backend: Backend = {
    ...sim,
    subscribe(name, h) {
      const list = extra.get(name) ?? [];
      list.push(h as (p: unknown) => void);
      extra.set(name, list);
      const off = sim.subscribe(name, h);
      return () => {
        off();
        extra.set(name, (extra.get(name) ?? []).filter((x) => x !== h));
      };
    },
  };
  const emit = <K extends EventName>(name: K, payload: EventPayloads[K]) => {
    for (const h of extra.get(name) ?? []) h(payload);
  };
  return { sim, backend, emit };
}
