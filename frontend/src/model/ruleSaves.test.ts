import { describe, expect, it, vi } from "vitest";
import { createSimulatedBackend } from "../backend/simulated";
import type { Backend, DesktopConfig, LocalRule } from "../backend/types";
import { manualClock } from "../testing/manualClock";
import { createRuleSaveQueue } from "./ruleSaves";
import { deleteRule, toggleRule, upsertRule } from "./rules";

const rule = (id: string): LocalRule => ({ id, name: id, matcher: {}, forwardTo: "localhost:4000", enabled: true });

/** A queue over the simulated backend whose screen record is what was last read back. */
async function setup(over: Partial<Backend> = {}) {
  const sim = createSimulatedBackend(manualClock());
  await sim.SetConfig({ localRules: [rule("a"), rule("b")] } as DesktopConfig);
  const backend = { ...sim, ...over };
  let held = await sim.GetConfig();
  const saved: DesktopConfig[] = [];
  const busy: boolean[] = [];
  const queue = createRuleSaveQueue({
    backend,
    current: () => held,
    onSaved: (cfg) => {
      saved.push(cfg);
      held = cfg;
    },
    onBusyChange: (b) => busy.push(b),
  });
  return { sim, queue, saved, busy, screen: () => held };
}

describe("rule save queue", () => {
  it("two quick changes both stay applied, each built on the one before", async () => {
    const { sim, queue, saved, busy } = await setup();
    const first = queue.save(toggleRule(0, "a"));
    const second = queue.save(toggleRule(1, "b"));
    expect(queue.busy()).toBe(true);
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect((await sim.GetConfig()).localRules!.map((r) => r.enabled)).toEqual([false, false]);
    expect(saved).toHaveLength(2);
    expect(busy).toEqual([true, false]);
    expect(queue.busy()).toBe(false);
  });

  it("a switch during a rule save does not drop the new rule", async () => {
    const { sim, queue } = await setup();
    const save = queue.save(upsertRule(rule("c")));
    const toggle = queue.save(toggleRule(1, "b"));
    const del = queue.save(deleteRule(0, "a"));
    await Promise.all([save, toggle, del]);
    const rules = (await sim.GetConfig()).localRules!;
    expect(rules.map((r) => [r.id, r.enabled])).toEqual([["b", false], ["c", true]]);
  });

  it("sends every other field back as received", async () => {
    const setConfig = vi.fn(async (_c: DesktopConfig) => {});
    const { queue, screen } = await setup({ SetConfig: setConfig });
    const before = screen();
    await queue.save(deleteRule(1, "b"));
    const sent = setConfig.mock.calls[0][0];
    expect({ ...sent, localRules: before.localRules }).toEqual(before);
    expect(sent.localRules!.map((r) => r.id)).toEqual(["a"]);
  });

  it("a rejected save reports false, replaces nothing, and the next change starts from the record held", async () => {
    let fail = true;
    const { sim, saved, screen } = await setup();
    const flaky: Partial<Backend> = {
      SetConfig: (c) => (fail ? Promise.reject("disk full") : sim.SetConfig(c)),
    };
    const q2 = createRuleSaveQueue({ backend: { ...sim, ...flaky }, current: screen, onSaved: (c) => saved.push(c) });
    expect(await q2.save(toggleRule(0, "a"))).toBe(false);
    expect(saved).toEqual([]);
    fail = false;
    expect(await q2.save(toggleRule(1, "b"))).toBe(true);
    expect(saved[0].localRules!.map((r) => r.enabled)).toEqual([true, false]);
    expect(q2.busy()).toBe(false);
  });

  it("a failed read-back still lets the queued change after it build on what was sent", async () => {
    const { sim, saved } = await setup();
    let reads = 0;
    const q = createRuleSaveQueue({
      backend: { ...sim, GetConfig: () => (++reads === 1 ? Promise.reject(new Error("gone")) : sim.GetConfig()) },
      current: () => ({ host: "localhost", port: 3000, endpoints: "", serverUrl: "", autoStart: false, localRules: [rule("a"), rule("b")] }),
      onSaved: (c) => saved.push(c),
    });
    const results = await Promise.all([q.save(toggleRule(0, "a")), q.save(toggleRule(1, "b"))]);
    expect(results).toEqual([false, true]);
    expect((await sim.GetConfig()).localRules!.map((r) => r.enabled)).toEqual([false, false]);
    expect(q.busy()).toBe(false);
  });

  it("without a settings record yet nothing is sent and the change reports failure", async () => {
    const sim = createSimulatedBackend(manualClock());
    const SetConfig = vi.fn(sim.SetConfig);
    const busy: boolean[] = [];
    const queue = createRuleSaveQueue({
      backend: { ...sim, SetConfig },
      current: () => null,
      onSaved: () => {},
      onBusyChange: (b) => busy.push(b),
    });
    expect(await queue.save(deleteRule(0, "a"))).toBe(false);
    expect(SetConfig).not.toHaveBeenCalled();
    expect(busy).toEqual([true, false]);
  });
});
