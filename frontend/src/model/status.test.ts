import { describe, expect, it } from "vitest";
import type { Backend, Delivery, TunnelStatus } from "../backend/types";
import { createSimulatedBackend } from "../backend/simulated";
import { flush } from "../testing/flush";
import { manualClock } from "../testing/manualClock";
import {
  INITIAL_SNAPSHOT,
  INITIAL_STATUS,
  createStatusStore,
  eventRefreshes,
  reduceStatus,
  type StatusState,
} from "./status";

const snap = (over: Partial<TunnelStatus> = {}): TunnelStatus => ({ ...INITIAL_SNAPSHOT, ...over });
const delivery = (id: string, failed = false): Delivery => ({
  id, method: "POST", path: "/", statusCode: failed ? 502 : 200, durationMs: 3, eventId: "", at: "", failed,
});

describe("status reducer", () => {
  const before: StatusState = {
    snapshot: snap({ running: true }),
    deliveries: [delivery("old")],
    authExpired: true,
    runningMemo: false,
    signedIn: false,
  };

  it("starts with the documented snapshot", () => {
    expect(INITIAL_STATUS.snapshot).toMatchObject({ host: "localhost", port: 3000, running: false, email: "" });
    expect(INITIAL_STATUS.runningMemo).toBe(false);
  });

  it("first load takes the running memo from the snapshot and replaces the list", () => {
    const s = reduceStatus(before, { type: "loaded", snapshot: snap({ running: true }), deliveries: [delivery("a")] });
    expect(s.runningMemo).toBe(true);
    expect(s.deliveries.map((d) => d.id)).toEqual(["a"]);
  });

  it("a refreshed snapshot never changes the running memo", () => {
    const on = { ...before, runningMemo: true };
    expect(reduceStatus(on, { type: "snapshot", snapshot: snap({ running: false }) }).runningMemo).toBe(true);
    expect(reduceStatus(before, { type: "snapshot", snapshot: snap({ running: true }) }).runningMemo).toBe(false);
  });

  it.each([
    ["tunnel:connected", { runningMemo: true, authExpired: false, connected: true }, false],
    ["tunnel:stopped", { runningMemo: false, authExpired: true, connected: false }, false],
    ["tunnel:disconnected", { runningMemo: false, authExpired: true, connected: false }, true],
    ["auth:expired", { runningMemo: false, authExpired: true, connected: false }, true],
  ] as const)("%s", (name, want, refreshes) => {
    const start = name === "auth:expired" ? { ...before, runningMemo: true, authExpired: false } : before;
    const payload =
      name === "tunnel:connected" ? snap({ running: true, connected: true })
      : name === "tunnel:stopped" ? snap({ running: false })
      : name === "auth:expired" ? { error: "session expired" }
      : { error: "read: EOF", retryInMs: 1500 };
    const s = reduceStatus(start, { type: "event", name, payload } as never);
    expect({ runningMemo: s.runningMemo, authExpired: s.authExpired, connected: s.snapshot.connected }).toEqual(want);
    expect(eventRefreshes(name)).toBe(refreshes);
  });

  it("the auth-expired flag turning on ends the signed-in layout; staying on or turning off leaves it", () => {
    const expire = (st: StatusState) =>
      reduceStatus(st, { type: "event", name: "auth:expired", payload: { error: "session expired" } });
    const signedIn = reduceStatus({ ...before, authExpired: false }, { type: "signedIn", on: true });
    expect(signedIn.signedIn).toBe(true);
    expect(expire(signedIn).signedIn).toBe(false);
    // Signed in again while the flag was still on (the sign-in cleared it too late).
    expect(expire({ ...signedIn, authExpired: true }).signedIn).toBe(true);
    const connected = reduceStatus(expire(signedIn), {
      type: "event",
      name: "tunnel:connected",
      payload: snap({ running: true, connected: true }),
    });
    expect({ authExpired: connected.authExpired, signedIn: connected.signedIn }).toEqual({ authExpired: false, signedIn: false });
  });

  it("tunnel:stopped takes its payload as the snapshot", () => {
    const payload = snap({ running: false, lastError: "session expired", delivered: 4 });
    expect(reduceStatus({ ...before, runningMemo: true }, { type: "event", name: "tunnel:stopped", payload }).snapshot).toBe(payload);
  });

  it("a delivery goes to the front and the list keeps 200", () => {
    const full = { ...before, deliveries: Array.from({ length: 200 }, (_, i) => delivery(`d${i}`)) };
    const s = reduceStatus(full, { type: "event", name: "tunnel:delivery", payload: delivery("new") });
    expect(s.deliveries).toHaveLength(200);
    expect(s.deliveries[0].id).toBe("new");
    expect(s.deliveries[199].id).toBe("d198");
    expect(eventRefreshes("tunnel:delivery")).toBe(true);
  });
});

/** A simulated backend that also counts the Status calls and records call order. */
function countingBackend(clock = manualClock()) {
  const sim = createSimulatedBackend(clock);
  const calls: string[] = [];
  const backend: Backend = {
    ...sim,
    Status: () => {
      calls.push("Status");
      return sim.Status();
    },
    RecentDeliveries: (n) => {
      calls.push(`RecentDeliveries(${n})`);
      return sim.RecentDeliveries(n);
    },
    subscribe: (name, h) => {
      calls.push(`subscribe ${name}`);
      return sim.subscribe(name, h);
    },
  };
  return { backend, sim, calls, clock };
}

describe("status store", () => {
  it("loads, subscribes and asks in the documented order", async () => {
    const { backend, calls } = countingBackend();
    const store = createStatusStore(backend, manualClock());
    store.start();
    await flush();
    expect(calls).toEqual([
      "Status",
      "subscribe tunnel:connected",
      "subscribe tunnel:disconnected",
      "subscribe tunnel:stopped",
      "subscribe tunnel:delivery",
      "subscribe auth:expired",
      "RecentDeliveries(200)",
    ]);
    store.stop();
  });

  it("opening with the tunnel already running turns the refresh on at once", async () => {
    const clock = manualClock();
    const { backend, sim, calls } = countingBackend(clock);
    await sim.StartTunnel();
    clock.advance(3000);
    const store = createStatusStore(backend, clock);
    store.start();
    await flush();
    expect(store.getState().runningMemo).toBe(true);
    expect(store.getState().snapshot.uptimeSec).toBe(3);
    expect(store.getState().deliveries).toHaveLength(1);
    calls.length = 0;
    clock.advance(1000);
    await flush();
    expect(calls).toContain("Status");
    expect(store.getState().snapshot.uptimeSec).toBe(4);
    store.stop();
  });

  it("after a start the refresh waits for tunnel:connected; deliveries arrive and count", async () => {
    const clock = manualClock();
    const { backend, sim, calls } = countingBackend(clock);
    const store = createStatusStore(backend, clock);
    store.start();
    await flush();
    await sim.StartTunnel();
    await store.refresh();
    expect(store.getState().snapshot).toMatchObject({ running: true, connected: false });
    expect(store.getState().runningMemo).toBe(false);
    calls.length = 0;
    clock.advance(400);
    await flush();
    expect(calls).toEqual([]);
    clock.advance(100);
    await flush();
    expect(store.getState().runningMemo).toBe(true);
    expect(store.getState().snapshot.connected).toBe(true);
    clock.advance(2200 * 3 - 500);
    await flush();
    const st = store.getState();
    expect(st.deliveries.map((d) => d.statusCode)).toEqual([502, 200, 200]);
    expect(st.snapshot.delivered).toBe(2);
    store.stop();
  });

  it("a delivery that arrives before the first load is replaced by the load's list", async () => {
    const clock = manualClock();
    const { backend, sim } = countingBackend(clock);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const slow: Backend = { ...backend, Status: () => gate.then(() => backend.Status()) };
    const store = createStatusStore(slow, clock);
    store.start();
    await sim.StartTunnel();
    clock.advance(2200);
    expect(store.getState().deliveries).toHaveLength(1);
    release();
    await flush();
    expect(store.getState().deliveries).toEqual(await sim.RecentDeliveries(0));
    store.stop();
  });

  it("after stop: late answers are dropped, events unheard, timer gone", async () => {
    const clock = manualClock();
    const { backend, sim } = countingBackend(clock);
    await sim.StartTunnel();
    const store = createStatusStore(backend, clock);
    store.start();
    store.stop();
    await flush();
    clock.advance(10_000);
    await flush();
    expect(store.getState()).toBe(INITIAL_STATUS);
    await sim.StopTunnel();
    expect(store.getState()).toBe(INITIAL_STATUS);
    expect(clock.pending()).toBe(0); // neither the refresh timer nor the stopped tunnel's timers
  });

  it("a rejected refresh leaves the snapshot as it was", async () => {
    const clock = manualClock();
    const { backend } = countingBackend(clock);
    const store = createStatusStore({ ...backend, Status: () => Promise.reject("boom") }, clock);
    store.start();
    await store.refresh();
    await flush();
    expect(store.getState().snapshot).toBe(INITIAL_SNAPSHOT);
    store.stop();
  });
});
