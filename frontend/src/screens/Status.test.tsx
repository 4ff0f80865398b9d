import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Delivery, TunnelStatus } from "../backend/types";
import { INITIAL_SNAPSHOT } from "../model/status";
import { Status } from "./Status";

afterEach(cleanup);

const d = (durationMs: number, failed = false): Delivery => ({
  id: `d${durationMs}`, method: "POST", path: "/", statusCode: failed ? 502 : 200, durationMs, eventId: "", at: "", failed,
});

function show(over: Partial<TunnelStatus>, deliveries: Delivery[] = []) {
  const onStart = vi.fn();
  const onStop = vi.fn();
  render(<Status snapshot={{ ...INITIAL_SNAPSHOT, ...over }} deliveries={deliveries} onStart={onStart} onStop={onStop} />);
  const text = (id: string) => screen.getByTestId(id).textContent;
  return { onStart, onStop, text };
}

describe("status screen", () => {
  it.each([
    [{ running: false, connected: false }, "Disconnected", "Start tunnel"],
    [{ running: true, connected: false }, "Connecting…", "Stop tunnel"],
    [{ running: true, connected: true }, "Connected", "Stop tunnel"],
  ])("%j shows %s and %s", (flags, state, button) => {
    const { onStart, onStop, text } = show(flags);
    expect(text("tunnel-state")).toBe(state);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect((button === "Start tunnel" ? onStart : onStop).mock.calls).toHaveLength(1);
    expect((button === "Start tunnel" ? onStop : onStart).mock.calls).toHaveLength(0);
  });

  it("shows the derived lines and tiles", () => {
    const { text } = show(
      {
        running: true, connected: true, name: "", daemonId: "0123456789abcdef", serverUrl: "https://relay.test/v1",
        host: "127.0.0.1", port: 8080, uptimeSec: 3725, delivered: 1234, lastError: "hidden", email: "hidden@x.io",
      },
      [d(9), d(2), d(40, true), d(6), d(3)],
    );
    expect(text("who-line")).toBe("this machine · daemon 01234567");
    expect(text("route-line")).toBe("relay.test/v1→http://127.0.0.1:8080");
    expect(text("uptime")).toBe("1h 2m");
    expect(text("delivered")).toBe((1234).toLocaleString()); // "1,234" in English locales
    expect(text("p50")).toBe("6ms");
    expect(screen.getByText("this session")).toBeTruthy();
    expect(screen.queryByText("hidden")).toBeNull();
    expect(screen.queryByText("hidden@x.io")).toBeNull();
  });

  it.each([
    [[], "—"],
    [[d(12, true)], "—"],
    [[d(7)], "7ms"],
  ])("p50 of %j reads %s", (list, shown) => {
    expect(show({}, list as Delivery[]).text("p50")).toBe(shown);
  });
});

describe("waiting for the local server", () => {
  it("says what deliveries wait for while the tunnel runs, and nothing otherwise", () => {
    const { text } = show({ running: true, connected: true, waiting: "Waiting for localhost:3000" });
    expect(text("waiting-line")).toBe("Waiting for localhost:3000");
    cleanup();
    expect(show({ running: true, connected: true }).text("waiting-line")).toBe("");
    cleanup();
    expect(show({ running: false, waiting: "Waiting for localhost:3000" }).text("waiting-line")).toBe("");
  });
});
