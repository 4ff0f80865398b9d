import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useCallback, useEffect, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BackendProvider } from "../backend/context";
import { SIM_ENDPOINTS, createSimulatedBackend } from "../backend/simulated";
import type { Backend, DesktopConfig, LocalRule, Matcher } from "../backend/types";
import { defaultFilter } from "../model/filter";
import { useSettingsRecord } from "../model/useSettingsRecord";
import { flush } from "../testing/flush";
import { manualClock } from "../testing/manualClock";
import { Forwarding } from "./Forwarding";

afterEach(cleanup);

const rule = (id: string, over: Partial<LocalRule> = {}): LocalRule => ({
  id, name: id, matcher: {}, forwardTo: "localhost:4000", enabled: true, ...over,
});

/** The screen over the simulated backend, with the root's part (the settings record and its rule saves) played by a small host. */
async function show(opts: { rules?: LocalRule[]; port?: number; prefill?: Matcher; backend?: Partial<Backend> } = {}) {
  const sim = createSimulatedBackend(manualClock());
  await sim.SetConfig({ localRules: opts.rules ?? [], port: opts.port ?? 3000 } as DesktopConfig);
  const backend: Backend = { ...sim, ...opts.backend };
  const start = await sim.GetConfig();
  const consumed = vi.fn();
  const saved: DesktopConfig[] = [];
  let setPrefill!: (m: Matcher | null) => void;
  function Host() {
    const record = useSettingsRecord(backend, start);
    const [prefill, set] = useState<Matcher | null>(opts.prefill ?? null);
    setPrefill = set;
    const onConsumed = useCallback(() => {
      consumed();
      set(null);
    }, []);
    useEffect(() => {
      if (record.settings !== start) saved.push(record.settings!);
    }, [record.settings]);
    return (
      <BackendProvider backend={backend}>
        <Forwarding
          settings={record.settings!}
          endpoints={SIM_ENDPOINTS}
          prefill={prefill}
          onPrefillConsumed={onConsumed}
          saveRules={record.saveRules}
          saving={record.savingRules}
        />
      </BackendProvider>
    );
  }
  render(<Host />);
  await settle();
  return { sim, consumed, saved, prefill: (m: Matcher) => act(() => setPrefill(m)) };
}

async function settle() {
  await act(async () => {
    await flush();
  });
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const editor = () => screen.queryByRole("region", { name: "Rule editor" });
const inEditor = () => within(editor()!);
const lines = () => [...document.querySelectorAll(".rule-line")].map((l) => l.textContent);
const titles = () => [...document.querySelectorAll(".rows-title")].map((l) => l.textContent);
const mode = () => inEditor().getAllByRole("button").find((b) => b.getAttribute("aria-pressed") === "true" && /Simple|Advanced/.test(b.textContent!))?.textContent;

describe("forwarding screen", () => {
  it("with no rules names the default target in the list and the subtitle", async () => {
    await show({ port: 8080 });
    expect(screen.getByText("No rules yet — every delivery goes to localhost:8080.")).toBeTruthy();
    expect(document.querySelector(".screen-subtitle")!.textContent).toBe(
      "Route matching deliveries to different local targets. Rules are tried top-to-bottom; the first match wins, otherwise the default “Forward to” (localhost:8080) is used.",
    );
  });

  it("a new rule starts at localhost:3000, needs a target, and saves as Untitled rule", async () => {
    const { sim, saved } = await show({ port: 8080 });
    fireEvent.click(button("+ New rule"));
    expect(screen.queryByRole("button", { name: "+ New rule" })).toBeNull();
    expect(mode()).toBe("Simple");
    const target = inEditor().getByLabelText("Forward to") as HTMLInputElement;
    expect(target.value).toBe("localhost:3000");
    expect(inEditor().getByRole("combobox", { name: "Endpoint" }).getAttribute("placeholder")).toBe("pick an endpoint");
    expect(screen.queryByText("⚠ matches every delivery")).toBeNull();
    fireEvent.change(target, { target: { value: "" } });
    expect(button("Save rule").disabled).toBe(true);
    fireEvent.change(target, { target: { value: "localhost:5000/api" } });
    fireEvent.click(button("Save rule"));
    await settle();
    expect(editor()).toBeNull();
    expect(titles()).toEqual(["Untitled rule"]);
    expect(lines()).toEqual(["matches everything → localhost:5000/api"]);
    const stored = (await sim.GetConfig()).localRules!;
    expect(stored[0]).toMatchObject({ name: "Untitled rule", forwardTo: "localhost:5000/api", enabled: true });
    expect(stored[0].id).toMatch(/^lr_[0-9a-z]+_\d+$/);
    expect(saved).toHaveLength(1);
  });

  it("a prefill with only an endpoint opens in simple mode with it picked, once", async () => {
    const { consumed } = await show({ prefill: { ...defaultFilter(), endpoint: "ep-github" } });
    expect(consumed).toHaveBeenCalledTimes(1);
    expect(mode()).toBe("Simple");
    expect((inEditor().getByRole("combobox", { name: "Endpoint" }) as HTMLInputElement).value).toBe("github");
  });

  it("a prefill with a search text, methods and transformed opens in advanced mode, all filled in", async () => {
    const filter = { ...defaultFilter(), text: "inv", regex: true, methods: ["PUT"], transformed: "no", fields: ["body"] };
    const { sim } = await show({ prefill: filter });
    expect(mode()).toBe("Advanced");
    expect((inEditor().getByLabelText("Search text") as HTMLInputElement).value).toBe("inv");
    expect(inEditor().getByRole("button", { name: "PUT" }).getAttribute("aria-pressed")).toBe("true");
    expect(inEditor().getByRole("button", { name: "No" }).getAttribute("aria-pressed")).toBe("true");
    expect(inEditor().getByRole("button", { name: "body" }).getAttribute("aria-pressed")).toBe("true");
    expect(inEditor().getByRole("button", { name: "path" }).getAttribute("aria-pressed")).toBe("false");
    expect(inEditor().queryByRole("group", { name: "Status" })).toBeNull();
    fireEvent.change(inEditor().getByLabelText("Name"), { target: { value: "Invoices" } });
    fireEvent.click(button("Save rule"));
    await settle();
    expect((await sim.GetConfig()).localRules![0].matcher).toEqual(filter);
    expect(lines()).toEqual(["PUT · transformed:no · regex “inv” → localhost:3000"]);
  });

  it("a status-only prefill opens simple, keeps the status in the saved matcher, and shows it nowhere", async () => {
    const { sim } = await show({ prefill: { ...defaultFilter(), status: "failed" } });
    expect(mode()).toBe("Simple");
    expect((inEditor().getByRole("combobox", { name: "Endpoint" }) as HTMLInputElement).value).toBe("");
    expect(screen.queryByText("⚠ matches every delivery")).toBeNull();
    fireEvent.click(button("Save rule"));
    await settle();
    expect((await sim.GetConfig()).localRules![0].matcher.status).toBe("failed");
    expect(lines()).toEqual(["matches everything → localhost:3000"]);
  });

  it("a later prefill replaces the rule being edited", async () => {
    const { prefill, consumed } = await show();
    fireEvent.click(button("+ New rule"));
    fireEvent.change(inEditor().getByLabelText("Name"), { target: { value: "draft" } });
    prefill({ ...defaultFilter(), methods: ["GET"] });
    await settle();
    expect((inEditor().getByLabelText("Name") as HTMLInputElement).value).toBe("");
    expect(mode()).toBe("Advanced");
    expect(consumed).toHaveBeenCalledTimes(1);
  });

  it("the hint shows in advanced mode for an empty matcher; switching modes keeps the search text", async () => {
    await show();
    fireEvent.click(button("+ New rule"));
    fireEvent.click(button("Advanced"));
    expect(screen.getByText("⚠ matches every delivery")).toBeTruthy();
    expect(inEditor().getByRole("combobox", { name: "Endpoint" }).getAttribute("placeholder")).toBe("any endpoint");
    fireEvent.change(inEditor().getByLabelText("Search text"), { target: { value: "order" } });
    expect(screen.queryByText("⚠ matches every delivery")).toBeNull();
    fireEvent.click(button("Simple"));
    fireEvent.click(button("Save rule"));
    await settle();
    expect(lines()).toEqual(["text “order” → localhost:3000"]);
  });

  it("Edit opens a copy in its place; saving keeps the position; Cancel drops the changes", async () => {
    const { sim } = await show({ rules: [rule("a"), rule("b", { matcher: { endpoint: "ep-payments" } }), rule("c")] });
    const row = () => screen.getAllByTestId("rule-row")[1];
    fireEvent.click(within(row()).getByRole("button", { name: "Edit" }));
    expect(mode()).toBe("Simple");
    fireEvent.change(inEditor().getByLabelText("Name"), { target: { value: "B" } });
    fireEvent.click(button("Cancel"));
    expect(titles()).toEqual(["a", "b", "c"]);

    fireEvent.click(within(row()).getByRole("button", { name: "Edit" }));
    expect((inEditor().getByLabelText("Name") as HTMLInputElement).value).toBe("b");
    fireEvent.change(inEditor().getByLabelText("Name"), { target: { value: "B" } });
    fireEvent.click(button("Save rule"));
    await settle();
    expect(titles()).toEqual(["a", "B", "c"]);
    expect(lines()[1]).toBe("endpoint = payments → localhost:4000");
    expect((await sim.GetConfig()).localRules!.map((r) => r.id)).toEqual(["a", "b", "c"]);
  });

  it("two quick switches both stay applied; delete saves at once", async () => {
    const { sim } = await show({ rules: [rule("a"), rule("b"), rule("c")] });
    fireEvent.click(button("Enable a"));
    fireEvent.click(button("Enable c"));
    await settle();
    expect((await sim.GetConfig()).localRules!.map((r) => r.enabled)).toEqual([false, true, false]);
    expect(screen.getAllByRole("button", { name: /^Enable / }).map((s) => s.getAttribute("aria-pressed"))).toEqual([
      "false", "true", "false",
    ]);
    fireEvent.click(within(screen.getAllByTestId("rule-row")[1]).getByRole("button", { name: "Delete" }));
    fireEvent.click(button("Enable c"));
    await settle();
    expect((await sim.GetConfig()).localRules!.map((r) => [r.id, r.enabled])).toEqual([["a", false], ["c", true]]);
  });

  it("a switch during an edit saves at once, leaves the editor as it was, and survives the edit's save", async () => {
    await show({ rules: [rule("a")] });
    fireEvent.click(button("Edit"));
    fireEvent.change(inEditor().getByLabelText("Name"), { target: { value: "draft" } });
    fireEvent.click(button("Enable a"));
    await settle();
    expect(button("Enable a").getAttribute("aria-pressed")).toBe("false");
    expect((inEditor().getByLabelText("Name") as HTMLInputElement).value).toBe("draft");
    fireEvent.click(button("Save rule"));
    await settle();
    expect(titles()).toEqual(["draft"]);
    expect(button("Enable draft").getAttribute("aria-pressed")).toBe("false");
  });

  it("a failed save keeps the editor open with the edits and the list as it was", async () => {
    const { saved } = await show({ backend: { SetConfig: () => Promise.reject("disk full") } });
    fireEvent.click(button("+ New rule"));
    fireEvent.change(inEditor().getByLabelText("Name"), { target: { value: "kept" } });
    fireEvent.click(button("Save rule"));
    expect(button("Save rule").disabled).toBe(true);
    expect(editor()!.querySelector(".spinner")).not.toBeNull();
    await settle();
    expect(editor()).not.toBeNull();
    expect((inEditor().getByLabelText("Name") as HTMLInputElement).value).toBe("kept");
    expect(button("Save rule").disabled).toBe(false);
    expect(saved).toEqual([]);
    expect(screen.getByText(/^No rules yet/)).toBeTruthy();
    expect(document.querySelector(".save-error, [role=alert]")).toBeNull();
  });

  it("an endpoint id that is not in the list shows its first 8 characters", async () => {
    await show({ rules: [rule("a", { matcher: { endpoint: "ep_0123456789", methods: ["POST", "PUT"], text: "invoice" } })] });
    expect(lines()).toEqual(["endpoint = ep_01234 · POST/PUT · text “invoice” → localhost:4000"]);
  });
});
