import { beforeEach, describe, expect, it } from "vitest";
import { manualClock, type ManualClock } from "../testing/manualClock";
import type { Backend, Delivery, EventName } from "./types";
import { createSimulatedBackend, SIM_ENDPOINTS } from "./simulated";

function record(sim: Backend, names: EventName[]) {
  const seen: { name: EventName; payload: unknown }[] = [];
  for (const name of names) sim.subscribe(name, (payload) => seen.push({ name, payload }));
  return seen;
}

describe("simulated backend", () => {
  let clock: ManualClock;
  let sim: Backend;
  beforeEach(() => {
    clock = manualClock();
    sim = createSimulatedBackend(clock);
  });

  it("accepts any sign-in and remembers the e-mail", async () => {
    expect(await sim.IsLoggedIn()).toBe(false);
    await sim.Login("someone@example.org", "");
    expect(await sim.IsLoggedIn()).toBe(true);
    expect((await sim.GetConfig()).email).toBe("someone@example.org");
    expect((await sim.Status()).email).toBe("someone@example.org");
  });

  it("connects half a second after a start and reports the snapshot", async () => {
    const seen = record(sim, ["tunnel:connected"]);
    await sim.Login("a@b.io", "pw");
    await sim.StartTunnel();
    let s = await sim.Status();
    expect([s.running, s.connected, s.daemonId]).toEqual([true, false, ""]);
    clock.advance(499);
    expect(seen).toHaveLength(0);
    clock.advance(1);
    expect(seen).toHaveLength(1);
    s = await sim.Status();
    expect(seen[0].payload).toEqual(s);
    expect(s).toMatchObject({ connected: true, daemonId: "6067544f", name: "macbook-pro", host: "localhost", port: 3000 });
    clock.advance(61_000);
    expect((await sim.Status()).uptimeSec).toBe(61);
  });

  it("cycles through the five templates every 2.2 s; the 502 does not count", async () => {
    const seen = record(sim, ["tunnel:delivery"]);
    await sim.StartTunnel();
    clock.advance(2199);
    expect(seen).toHaveLength(0);
    clock.advance(1);
    expect(seen).toHaveLength(1);
    clock.advance(2200 * 9);
    const got = seen.map((e) => e.payload as Delivery);
    expect(got.map((d) => d.statusCode)).toEqual([200, 200, 502, 200, 200, 200, 200, 502, 200, 200]);
    expect(got.map((d) => d.durationMs)).toEqual([2, 6, 18, 3, 1, 2, 6, 18, 3, 1]);
    expect((await sim.Status()).delivered).toBe(8);

    const first = got[0];
    expect(first).toMatchObject({
      method: "POST", path: "/", failed: false, endpoint: "payments", endpointId: "ep-payments",
      rule: "to-tunnel", transformed: true, headers: { "Content-Type": "application/json" },
    });
    expect(first.id).toBe(`mock-${Date.parse(first.at)}`);
    expect(first.eventId).toBe(`evt_${Math.floor(Date.parse(first.at) / 1000)}`);
    expect(first.at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(JSON.parse(first.body!)).toEqual({ type: "invoice.paid", amount: 4200, currency: "usd", customer: "cus_9Z" });
    expect("source" in first || "error" in first).toBe(false);
    expect("transformed" in got[1]).toBe(false);
    expect(got[2]).toMatchObject({ failed: true, statusCode: 502, endpointId: "ep-wiki" });

    const history = await sim.RecentDeliveries(3);
    expect(history.map((d) => d.id)).toEqual(got.slice(-3).reverse().map((d) => d.id));
    expect(await sim.RecentDeliveries(0)).toHaveLength(10);
    expect(await sim.RecentDeliveries(-1)).toHaveLength(10);
  });

  it("keeps at most 200 deliveries", async () => {
    await sim.StartTunnel();
    clock.advance(2200 * 205);
    const all = await sim.RecentDeliveries(0);
    expect(all).toHaveLength(200);
  });

  it("stopping within half a second leaves it disconnected", async () => {
    const seen = record(sim, ["tunnel:connected", "tunnel:stopped", "tunnel:delivery"]);
    await sim.StartTunnel();
    clock.advance(300);
    await sim.StopTunnel();
    clock.advance(10_000);
    expect(seen.map((e) => e.name)).toEqual(["tunnel:stopped"]);
    expect(seen[0].payload).toMatchObject({ running: false, connected: false, uptimeSec: 0 });
    expect(clock.pending()).toBe(0);
  });

  it("a second start while running changes nothing", async () => {
    const seen = record(sim, ["tunnel:connected", "tunnel:delivery"]);
    await sim.StartTunnel();
    clock.advance(1000);
    await sim.StartTunnel();
    clock.advance(2200 * 3 - 1000);
    expect(seen.filter((e) => e.name === "tunnel:connected")).toHaveLength(1);
    expect(seen.filter((e) => e.name === "tunnel:delivery")).toHaveLength(3);
  });

  it("a restart resets the count and the uptime", async () => {
    await sim.StartTunnel();
    clock.advance(2200 * 2);
    await sim.StopTunnel();
    expect((await sim.Status()).delivered).toBe(2);
    await sim.StartTunnel();
    const s = await sim.Status();
    expect([s.delivered, s.uptimeSec, s.running]).toEqual([0, 0, true]);
  });

  it("sign-out stops everything and emits nothing", async () => {
    const seen = record(sim, ["tunnel:connected", "tunnel:stopped", "tunnel:delivery"]);
    await sim.Login("a@b.io", "pw");
    await sim.StartTunnel();
    await sim.Logout();
    clock.advance(10_000);
    expect(seen).toEqual([]);
    const s = await sim.Status();
    expect([s.loggedIn, s.running, s.connected]).toEqual([false, false, false]);
  });

  it("SetConfig replaces the given fields only and checks nothing", async () => {
    await sim.SetConfig({ port: 0, localRules: [] } as never);
    const c = await sim.GetConfig();
    expect(c).toMatchObject({ host: "localhost", port: 0, autoStart: true, localRules: [] });
    await sim.SetAutoStart(false);
    expect((await sim.GetConfig()).autoStart).toBe(false);
    c.host = "changed outside";
    expect((await sim.GetConfig()).host).toBe("localhost");
  });

  it("lists the three endpoints", async () => {
    expect(await sim.ListEndpoints()).toEqual(SIM_ENDPOINTS);
  });

  it("unsubscribe removes exactly that handler", async () => {
    const calls: string[] = [];
    const h = () => calls.push("h");
    const offFirst = sim.subscribe("tunnel:stopped", h);
    sim.subscribe("tunnel:stopped", h);
    sim.subscribe("tunnel:stopped", () => calls.push("other"));
    offFirst();
    offFirst();
    await sim.StopTunnel();
    expect(calls).toEqual(["h", "other"]);
  });
});
