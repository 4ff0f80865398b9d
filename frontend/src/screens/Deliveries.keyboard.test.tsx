import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { Delivery } from "../backend/types";
import { INITIAL_SNAPSHOT } from "../model/status";
import { Deliveries } from "./Deliveries";

afterEach(cleanup);

let serial = 0;
function delivery(over: Partial<Delivery> = {}): Delivery {
  serial += 1;
  return {
    id: `k_${serial}`, method: "POST", path: `/k/${serial}`, statusCode: 200, durationMs: 3, eventId: `evt_${serial}`,
    at: "2025-03-14T09:26:53Z", failed: false, body: '{"type":"x"}', ...over,
  };
}

function show(deliveries: Delivery[]) {
  const props = { snapshot: { ...INITIAL_SNAPSHOT, connected: true }, endpoints: [], onSaveAsRule: () => {} };
  const view = render(<Deliveries deliveries={deliveries} {...props} />);
  return { update: (list: Delivery[]) => view.rerender(<Deliveries deliveries={list} {...props} />) };
}

const rows = () => [...document.querySelectorAll(".feed-row")] as HTMLElement[];
const row = (path: string) => rows().find((r) => r.querySelector(".feed-path")?.textContent === path)!;
const details = () => screen.queryByRole("region", { name: "Delivery details" });
const key = (el: Element, k: string) => fireEvent.keyDown(el, { key: k });

describe("deliveries screen from the keyboard", () => {
  it.each([["Enter"], [" "]])("%j opens a row's details and closes them again", (k) => {
    show([delivery({ path: "/a" }), delivery({ path: "/b" })]);
    const r = row("/a");
    key(r, k);
    expect(r.getAttribute("aria-expanded")).toBe("true");
    expect(r.getAttribute("aria-controls")).toBe(details()!.id);
    key(r, k);
    expect(details()).toBeNull();
    expect(r.getAttribute("aria-expanded")).toBe("false");
  });

  it("Escape in the details closes them and gives the focus back to the row", () => {
    show([delivery({ path: "/a" })]);
    const r = row("/a");
    key(r, "Enter");
    const payload = screen.getByLabelText("Payload");
    payload.focus();
    expect(payload.tabIndex).toBe(0);
    key(payload, "Escape");
    expect(details()).toBeNull();
    expect(document.activeElement).toBe(r);
    expect(screen.getByTestId("live-chip").textContent).toBe("Live");
  });

  it("a row is named by its contents, the transformed mark in words", () => {
    show([delivery({ path: "/a", transformed: true, endpoint: "payments" })]);
    expect(screen.getByRole("button", { name: /^POST.*payments.*transformed.*200$/ })).toBe(row("/a"));
  });

  it("Escape on a closed row changes nothing", () => {
    show([delivery({ path: "/a" })]);
    key(row("/a"), "Escape");
    expect(rows()).toHaveLength(1);
    expect(screen.getByTestId("live-chip").textContent).toBe("Live");
  });

  it("Escape closes the filters panel and gives the focus back to its button, unless an endpoint menu takes it", () => {
    show([delivery()]);
    const filters = screen.getByRole("button", { name: "Filters" });
    fireEvent.click(filters);
    const panel = screen.getByRole("region", { name: "Filters" });
    expect(filters.getAttribute("aria-controls")).toBe(panel.id);

    const picker = screen.getByRole("combobox", { name: "Endpoint" });
    picker.focus();
    fireEvent.focus(picker);
    key(picker, "Escape");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByRole("region", { name: "Filters" })).toBe(panel);

    key(picker, "Escape");
    expect(screen.queryByRole("region", { name: "Filters" })).toBeNull();
    expect(document.activeElement).toBe(filters);
    expect(filters.getAttribute("aria-expanded")).toBe("false");
  });

  it("announces the count of new arrivals while the view is held, and nothing while live", () => {
    const first = [delivery({ path: "/a" })];
    const { update } = show(first);
    const announcer = screen.getByRole("status");
    expect(announcer.textContent).toBe("");
    update([delivery(), ...first]);
    expect(announcer.textContent).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    const two = [delivery(), ...first];
    update([delivery(), delivery(), ...two]);
    expect(screen.getByRole("status")).toBe(announcer);
    expect(announcer.textContent).toBe("2 new deliveries");
    update([delivery(), delivery(), delivery(), ...two]);
    expect(announcer.textContent).toBe("3 new deliveries");
    const pill = screen.getByRole("button", { name: "↑ 3 new deliveries" });
    pill.focus();
    fireEvent.click(pill);
    expect(announcer.textContent).toBe("");
    // The pill goes; the focus moves on to the newest delivery.
    expect(document.activeElement).toBe(rows()[0]);
    expect(rows()).toHaveLength(5);
  });
});
