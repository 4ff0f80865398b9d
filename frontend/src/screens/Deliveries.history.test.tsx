// The deliveries screen over the history the backend keeps: pages, counts and
// filters come from QueryHistory, not from the deliveries in memory; a held
// feed keeps its rows and counts arrivals; a history that is not kept says why.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BackendProvider } from "../backend/context";
import type { Backend, Delivery, HistoryState, Matcher } from "../backend/types";
import { filterDeliveries } from "../model/filter";
import { INITIAL_SNAPSHOT } from "../model/status";
import { flush } from "../testing/flush";
import { Deliveries } from "./Deliveries";
import { delivery } from "../testing/deliveries";
import { HistorySettings, historySize } from "./HistorySettings";

afterEach(cleanup);

const KEPT: HistoryState = { kept: true, reason: "", path: "/h/history.db", days: 7, maxMiB: 200, count: 0, bytes: 0 };

/** A backend whose kept history is `stored` (newest first), filtered as the page filters. */
function storeBackend(stored: { list: Delivery[] }, state: HistoryState = KEPT) {
  const QueryHistory = vi.fn(async (filter: Matcher, offset: number, limit: number) => {
    const matching = filterDeliveries(stored.list, filter);
    return { deliveries: matching.slice(offset, offset + limit), total: matching.length, offset };
  });
  const backend = { QueryHistory, HistoryStatus: vi.fn(async () => state) } as unknown as Backend;
  return { backend, QueryHistory };
}

const text = (id: string) => screen.getByTestId(id).textContent;
const paths = () => [...document.querySelectorAll(".feed-path")].map((p) => p.textContent);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

async function show(backend: Backend, memory: Delivery[]) {
  const snap = { ...INITIAL_SNAPSHOT, connected: true };
  const view = render(
    <BackendProvider backend={backend}>
      <Deliveries deliveries={memory} snapshot={snap} endpoints={[]} onSaveAsRule={() => {}} />
    </BackendProvider>,
  );
  await act(flush);
  const update = async (list: Delivery[]) => {
    view.rerender(
      <BackendProvider backend={backend}>
        <Deliveries deliveries={list} snapshot={snap} endpoints={[]} onSaveAsRule={() => {}} />
      </BackendProvider>,
    );
    await act(flush);
  };
  return { update };
}

describe("deliveries over the kept history", () => {
  it("pages and counts the whole kept history, not only what is in memory", async () => {
    const stored = { list: Array.from({ length: 120 }, () => delivery()).reverse() };
    const { backend, QueryHistory } = storeBackend(stored);
    await show(backend, stored.list.slice(0, 3));
    expect(text("feed-count")).toBe("120");
    expect(text("page-text")).toBe("Page 1 / 3");
    expect(paths()[0]).toBe(stored.list[0].path);
    fireEvent.click(button("Next ›"));
    fireEvent.click(button("Next ›"));
    await act(flush);
    expect(text("page-text")).toBe("Page 3 / 3");
    expect(paths()).toHaveLength(20);
    expect(paths()[19]).toBe(stored.list[119].path);
    expect(QueryHistory).toHaveBeenLastCalledWith(expect.anything(), 100, 50);
  });

  it("searches the kept history through the backend, counting against all kept entries", async () => {
    const old = delivery({ path: "/hooks/refund-old" });
    const stored = { list: [delivery(), delivery(), old] };
    const { backend, QueryHistory } = storeBackend(stored);
    await show(backend, stored.list.slice(0, 1));
    fireEvent.change(screen.getByLabelText("Search"), { target: { value: "REFUND" } });
    await act(flush);
    expect(paths()).toEqual(["/hooks/refund-old"]);
    expect(text("feed-count")).toBe("1 / 3");
    expect(QueryHistory.mock.calls.some(([f]) => f.text === "REFUND")).toBe(true);
  });

  it("a held feed keeps its rows and counts what arrives; the pill goes back to live", async () => {
    const stored = { list: [delivery(), delivery()] };
    const { backend } = storeBackend(stored);
    const { update } = await show(backend, stored.list);
    fireEvent.click(button("Pause"));
    await act(flush);
    const before = paths();
    stored.list = [delivery(), delivery(), ...stored.list];
    await update([...stored.list]);
    expect(paths()).toEqual(before);
    expect(button("↑ 2 new deliveries")).toBeTruthy();
    fireEvent.click(button("↑ 2 new deliveries"));
    await act(flush);
    expect(paths()).toEqual(stored.list.map((d) => d.path));
    // Live again: an arrival shows at once.
    stored.list = [delivery(), ...stored.list];
    await update([...stored.list]);
    expect(paths()[0]).toBe(stored.list[0].path);
  });

  it("says when the history is not being kept, and why", async () => {
    const { backend } = storeBackend(
      { list: [] },
      { ...KEPT, kept: false, reason: "the disk is full (database or disk is full)" },
    );
    await show(backend, []);
    expect(text("history-note")).toBe("History is not being kept — the disk is full (database or disk is full)");
    expect(screen.getByText("No deliveries yet. Trigger a webhook to see it here.")).toBeTruthy();
  });

  it("falls back to the deliveries in memory when the backend refuses the query", async () => {
    const backend = {
      QueryHistory: vi.fn(async () => {
        throw new Error("operation QueryHistory is not available");
      }),
    } as unknown as Backend;
    const memory = [delivery(), delivery()];
    await show(backend, memory);
    expect(paths()).toEqual(memory.map((d) => d.path));
    expect(text("feed-count")).toBe("2");
  });
});

describe("the history in the settings", () => {
  it("shows where and how much is kept, saves the limits and clears", async () => {
    let state: HistoryState = { ...KEPT, count: 12, bytes: 3.4 * 1024 * 1024 };
    const backend = {
      HistoryStatus: vi.fn(async () => state),
      SetHistoryRetention: vi.fn(async (days: number, maxMiB: number) => {
        state = { ...state, days, maxMiB };
      }),
      ClearHistory: vi.fn(async () => {
        state = { ...state, count: 0, bytes: 0 };
      }),
    };
    render(
      <BackendProvider backend={backend as unknown as Backend}>
        <HistorySettings />
      </BackendProvider>,
    );
    await act(flush);
    expect(text("history-state")).toBe("Kept in /h/history.db — 12 deliveries · 3.4 MiB");
    fireEvent.change(screen.getByLabelText("Keep days"), { target: { value: "30" } });
    fireEvent.change(screen.getByLabelText("at most MiB"), { target: { value: "50" } });
    fireEvent.click(button("Save limits"));
    await act(flush);
    expect(backend.SetHistoryRetention).toHaveBeenCalledWith(30, 50);
    expect(screen.getByText("Saved")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Keep days"), { target: { value: "0" } });
    fireEvent.click(button("Save limits"));
    expect(screen.getByText("Days and MiB must be whole numbers of at least 1")).toBeTruthy();
    fireEvent.click(button("Clear history"));
    await act(flush);
    expect(backend.ClearHistory).toHaveBeenCalled();
    expect(text("history-state")).toBe("Kept in /h/history.db — 0 deliveries · 0.0 MiB");
  });

  it("sizes", () => {
    expect(historySize({ count: 1, bytes: 0 })).toBe("1 delivery · 0.0 MiB");
    expect(historySize({ count: 5, bytes: 150 * 1024 * 1024 })).toBe("5 deliveries · 150 MiB");
  });
});

describe("HAR export", () => {
  it("saves through the platform's dialog, or downloads when the window has none", async () => {
    const { exportHar, parsePointers } = await import("../model/exports");
    const ExportHar = vi.fn(async () => '{"log":{}}');
    const saved: string[] = [];
    const save = (name: string, text: string) => saved.push(`${name}:${text}`);
    const withDialog = { ExportHar, SaveFileAs: vi.fn(async () => "/home/a/x.har") } as unknown as Backend;
    expect(await exportHar(withDialog, { text: "a" }, [], "x.har", false, save)).toBe("Saved to /home/a/x.har");
    expect(ExportHar).toHaveBeenCalledWith({ text: "a" }, [], false);
    const cancelled = { ExportHar, SaveFileAs: vi.fn(async () => "") } as unknown as Backend;
    expect(await exportHar(cancelled, {}, ["id1"], "x.har", true, save)).toBe("");
    const noDialog = {
      ExportHar,
      SaveFileAs: vi.fn(async () => {
        throw new Error("this window has no save dialog");
      }),
    } as unknown as Backend;
    expect(ExportHar).toHaveBeenLastCalledWith({}, ["id1"], true);
    expect(await exportHar(noDialog, {}, [], "x.har", false, save)).toBe("Downloaded x.har");
    expect(saved).toEqual(['x.har:{"log":{}}']);
    expect(parsePointers(" /ok, /data/id  /x ")).toEqual(["/ok", "/data/id", "/x"]);
  });
});
