import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { INITIAL_SNAPSHOT } from "./model/status";
import { Sidebar } from "./Sidebar";

afterEach(cleanup);

describe("side bar", () => {
  it("is the navigation, with the current screen marked", () => {
    render(<Sidebar current="forwarding" onSelect={() => {}} snapshot={INITIAL_SNAPSHOT} settings={null} />);
    const nav = screen.getByRole("navigation", { name: "Screens" });
    const current = [...nav.querySelectorAll("[aria-current]")].map((e) => [e.textContent, e.getAttribute("aria-current")]);
    expect(current).toEqual([["Forwarding", "page"]]);
  });

  it.each([
    [{ running: false, connected: false }, "Tunnel: Disconnected"],
    [{ running: true, connected: false }, "Tunnel: Connecting…"],
    [{ running: true, connected: true }, "Tunnel: Connected"],
  ])("announces the tunnel's state politely: %j", (state, text) => {
    const { rerender } = render(<Sidebar current="status" onSelect={() => {}} snapshot={INITIAL_SNAPSHOT} settings={null} />);
    const region = screen.getByRole("status");
    rerender(<Sidebar current="status" onSelect={() => {}} snapshot={{ ...INITIAL_SNAPSHOT, ...state }} settings={null} />);
    // The same region, so that assistive technology hears the change.
    expect(screen.getByRole("status")).toBe(region);
    expect(region.textContent).toBe(text);
  });
});
