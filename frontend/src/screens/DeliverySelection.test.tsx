// Selected deliveries: the check boxes, the bar's export, test cases and
// comparison, and the comparisons a delivery's details offer.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackendProvider } from "../backend/context";
import type { Backend, Delivery } from "../backend/types";
import { saveTestCases } from "../model/exports";
import { INITIAL_SNAPSHOT } from "../model/status";
import { delivery } from "../testing/deliveries";
import { flush } from "../testing/flush";
import { Deliveries } from "./Deliveries";

afterEach(cleanup);

const answer = (status: number, body: string) => ({ status, headers: {}, body, bodyTruncated: false, error: "" });

function show(list: Delivery[], backend?: Partial<Backend>) {
  const screenEl = (
    <Deliveries deliveries={list} snapshot={{ ...INITIAL_SNAPSHOT, connected: true }} endpoints={[]} onSaveAsRule={() => {}} />
  );
  render(backend ? <BackendProvider backend={backend as Backend}>{screenEl}</BackendProvider> : screenEl);
}

const box = (d: Delivery) => screen.getByRole("checkbox", { name: `Select ${d.method} ${d.path}` }) as HTMLInputElement;
const bar = () => within(screen.getByRole("region", { name: "Selected deliveries" }));
const comparison = () => screen.queryByTestId("comparison");
const row = (path: string) =>
  [...document.querySelectorAll<HTMLElement>(".feed-row")].find((r) => r.querySelector(".feed-path")?.textContent === path)!;

describe("selecting deliveries", () => {
  it("shows secret headers masked in the comparison, yet tells that they differ", () => {
    const a = delivery({ at: "2025-03-14T09:00:00Z", headers: { Authorization: "Bearer one", "X-Trace": "t1" } });
    const b = delivery({ at: "2025-03-14T10:00:00Z", headers: { Authorization: "Bearer two", "X-Trace": "t1" } });
    show([b, a]);
    fireEvent.click(box(a));
    fireEvent.click(box(b));
    fireEvent.click(bar().getByRole("button", { name: "Compare" }));
    const headers = within(comparison()!).getByRole("region", { name: /^Request headers/ });
    const cells = [...headers.querySelectorAll("tbody tr")].map((tr) => [...tr.children].map((c) => c.textContent));
    expect(cells).toEqual([["Authorization changed", "••••••••", "••••••••"]]);
    expect(headers.textContent).not.toContain("Bearer");
  });

  it("compares exactly two, the earlier on the left; Escape closes and gives the focus back", () => {
    const older = delivery({ at: "2025-03-14T09:00:00Z", body: '{"id":1,"ok":true}' });
    const newer = delivery({ at: "2025-03-14T10:00:00Z", body: '{"id":2,"ok":true}' });
    const third = delivery();
    show([newer, older, third]);
    expect(screen.queryByRole("region", { name: "Selected deliveries" })).toBeNull();

    fireEvent.click(box(newer));
    expect(screen.getByTestId("selection-count").textContent).toBe("1 selected");
    const compare = bar().getByRole("button", { name: "Compare" }) as HTMLButtonElement;
    expect(compare.disabled).toBe(true);
    fireEvent.click(box(older));
    expect(compare.disabled).toBe(false);
    compare.focus();
    fireEvent.click(compare);

    const view = within(comparison()!);
    expect(document.activeElement).toBe(view.getByRole("heading", { level: 2 }));
    expect(view.getByRole("heading", { level: 2 }).textContent).toBe("Comparison — 2 differences");
    expect(comparison()!.querySelector(".compare-sides")!.textContent).toContain(`Left: POST ${older.path}`);
    const body = view.getByRole("region", { name: /^Request body/ });
    expect(body.querySelector("h3")!.textContent).toBe("Request body — 1 difference (as JSON)");
    const rows = () => [...body.querySelectorAll("tbody tr")].map((tr) => [...tr.children].map((c) => c.textContent));
    expect(rows()).toEqual([["/id changed", "1", "2"]]);
    fireEvent.click(view.getByLabelText("Only differences"));
    expect(rows()).toEqual([["/id changed", "1", "2"], ["/ok", "true", "true"]]);

    fireEvent.keyDown(view.getByLabelText("Only differences"), { key: "Escape" });
    expect(comparison()).toBeNull();
    expect(document.activeElement).toBe(compare);

    fireEvent.click(box(third));
    expect(compare.disabled).toBe(true);
    fireEvent.click(bar().getByRole("button", { name: "Clear selection" }));
    expect(box(older).checked).toBe(false);
    expect(screen.queryByRole("region", { name: "Selected deliveries" })).toBeNull();
  });

  it("exports the selected ones as HAR in the order picked", async () => {
    const [a, b, c] = [delivery(), delivery(), delivery()];
    const backend = { ExportHar: vi.fn(async () => "{}"), SaveFileAs: vi.fn(async () => "/home/a/x.har") };
    show([a, b, c], backend);
    fireEvent.click(box(c));
    fireEvent.click(box(a));
    fireEvent.click(bar().getByRole("button", { name: "Export selected" }));
    await act(flush);
    expect(backend.ExportHar).toHaveBeenCalledWith({}, [c.id, a.id], false);
    expect(screen.getByTestId("selection-note").textContent).toBe("Saved to /home/a/x.har");
  });
});

describe("saving as test cases", () => {
  const file = { name: "quillfen-test-cases.json", text: "[]\n" };
  const noDialog = async () => {
    throw new Error("this window has no folder dialog");
  };
  let saved: string[];
  beforeEach(() => {
    saved = [];
  });
  const save = (name: string, text: string) => saved.push(`${name}:${text}`);

  it.each<[string, () => Promise<string>, string, string[], number]>([
    ["into the folder picked", async () => "/work/tests", "Saved 2 test cases to /work/tests", [], 1],
    ["nothing when the dialog is cancelled", async () => "", "", [], 0],
    ["downloaded where the window has no folder dialog", noDialog, "Downloaded quillfen-test-cases.json", ["quillfen-test-cases.json:[]\n"], 0],
  ])("%s", async (_, ChooseFolder, said, downloads, writes) => {
    const backend = {
      TestCaseFile: vi.fn(async () => file),
      ChooseFolder: vi.fn(ChooseFolder),
      SaveTestCases: vi.fn(async () => ["/work/tests/a.json", "/work/tests/b.json"]),
    } as unknown as Backend;
    expect(await saveTestCases(backend, ["a", "b"], true, ["/ok"], false, save)).toBe(said);
    expect(backend.TestCaseFile).toHaveBeenCalledWith(["a", "b"], true, ["/ok"], false);
    expect(saved).toEqual(downloads);
    expect(backend.SaveTestCases).toHaveBeenCalledTimes(writes);
    if (writes) expect(backend.SaveTestCases).toHaveBeenCalledWith(["a", "b"], "/work/tests", true, ["/ok"], false);
  });

  it("says what is wrong before any dialog opens", async () => {
    const backend = {
      TestCaseFile: vi.fn(async () => {
        throw new Error('POST /x: delivery "evt_2-1" has no answer of the local server to expect');
      }),
      ChooseFolder: vi.fn(async () => "/t"),
    };
    const [a, b] = [delivery({ response: answer(200, '{"ok":true}') }), delivery()];
    show([a, b], backend);
    fireEvent.click(box(a));
    fireEvent.click(box(b));
    fireEvent.click(bar().getByRole("button", { name: "Save as test cases" }));
    const form = within(screen.getByRole("group", { name: "Save as test cases" }));
    const fields = form.getByLabelText("JSON fields");
    const saveButton = form.getByRole("button", { name: "Save 2 test cases…" }) as HTMLButtonElement;

    fireEvent.change(fields, { target: { value: "/ok data/id" } });
    expect(fields.getAttribute("aria-invalid")).toBe("true");
    expect(saveButton.disabled).toBe(true);
    expect(document.getElementById(fields.getAttribute("aria-describedby")!)!.textContent).toBe(
      "“data/id” is not a JSON Pointer: it starts with “/”, as in /data/id",
    );
    fireEvent.change(fields, { target: { value: "/ok, /data/id" } });
    expect(saveButton.disabled).toBe(false);
    fireEvent.click(saveButton);
    await act(flush);
    expect(backend.TestCaseFile).toHaveBeenCalledWith([a.id, b.id], false, ["/ok", "/data/id"], false);
    expect(backend.ChooseFolder).not.toHaveBeenCalled();
    expect(screen.getByTestId("selection-note").textContent).toBe(
      'POST /x: delivery "evt_2-1" has no answer of the local server to expect',
    );
  });
});

describe("comparisons from a delivery's details", () => {
  it("with the previous delivery on its path, in memory", async () => {
    const first = delivery({ path: "/orders?n=1", body: "a" });
    const other = delivery({ path: "/refunds" });
    const second = delivery({ path: "/orders?n=2", body: "b" });
    show([second, other, first]);
    fireEvent.click(row("/orders?n=2"));
    fireEvent.click(screen.getByRole("button", { name: "Compare with previous" }));
    await act(flush);
    const sides = [...comparison()!.querySelectorAll(".compare-sides span")].map((s) => s.textContent);
    expect(sides[0]).toMatch(/^Left: POST \/orders\?n=1 · /);
    expect(sides[1]).toMatch(/^Right: POST \/orders\?n=2 · /);
    const body = within(screen.getByRole("region", { name: /^Request body/ }));
    expect(body.getAllByRole("cell").map((c) => c.textContent)).toEqual(["a", "b"]);
  });

  it("says so when there is no earlier one, and compares a replay with its original from the backend", async () => {
    const original = delivery({ path: "/hooks/x", at: "2025-03-14T09:00:00Z", response: answer(500, '{"error":"boom"}') });
    const replay = delivery({ path: "/hooks/x", replayOf: original.id, response: answer(200, '{"ok":true}') });
    const backend = {
      GetDelivery: vi.fn(async () => original),
      QueryHistory: vi.fn(async () => ({ deliveries: [replay], total: 1, offset: 0 })),
    };
    show([replay], backend);
    await act(flush);
    fireEvent.click(row("/hooks/x"));
    fireEvent.click(screen.getByRole("button", { name: "Compare with previous" }));
    await act(flush);
    expect(screen.getByTestId("compare-note").textContent).toBe("No earlier delivery on this path");
    expect(backend.QueryHistory).toHaveBeenCalledWith(
      { text: "^\\/hooks\\/x(\\?|$)", regex: true, fields: ["path"] },
      0,
      500,
    );

    fireEvent.click(screen.getByRole("button", { name: "Compare with original" }));
    await act(flush);
    expect(backend.GetDelivery).toHaveBeenCalledWith(original.id);
    const answerSection = within(screen.getByRole("region", { name: /^Local answer/ }));
    expect([...answerSection.getAllByRole("cell")].map((c) => c.textContent)).toEqual(["500", "200"]);
  });
});
