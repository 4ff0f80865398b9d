import { describe, expect, it, vi } from "vitest";
import { createBackend } from "./adapter";
import type { BridgeHost } from "./native";
import type { Backend } from "./types";
import { flush } from "../testing/flush";

const neverSimulated = () => {
  throw new Error("simulated backend used");
};

describe("backend adapter", () => {
  it("calls the bound operation of the same name with the same arguments", async () => {
    const Login = vi.fn(async () => undefined);
    const RecentDeliveries = vi.fn(async (...args: unknown[]) => [{ id: `n${args[0]}` }]);
    const host: BridgeHost = { quillfen: { App: { Login, RecentDeliveries } } };
    const b = createBackend(host, neverSimulated);
    await b.Login("a@b.io", "secret");
    expect(Login).toHaveBeenCalledWith("a@b.io", "secret");
    expect(await b.RecentDeliveries(200)).toEqual([{ id: "n200" }]);
  });

  it("passes the backend's error text through as the rejection", async () => {
    const host: BridgeHost = {
      quillfen: {
        App: {
          Login: () => Promise.reject("invalid email or password"),
          StartTunnel: () => {
            throw "not logged in";
          },
        },
      },
    };
    const b = createBackend(host, neverSimulated);
    await expect(b.Login("a@b.io", "x")).rejects.toBe("invalid email or password");
    await expect(b.StartTunnel()).rejects.toBe("not logged in");
    await expect(b.SetAutoStart(true)).rejects.toThrow("operation SetAutoStart is not available");
  });

  it("looks for the bound object once, at creation", async () => {
    const host: BridgeHost = {};
    const sim = { IsLoggedIn: vi.fn(async () => false) } as unknown as Backend;
    const b = createBackend(host, () => sim);
    host.quillfen = { App: { IsLoggedIn: async () => true } };
    expect(await b.IsLoggedIn()).toBe(false);
    expect(sim.IsLoggedIn).toHaveBeenCalled();
  });

  it("subscribes through the bridge's events when present at the call", async () => {
    const off = vi.fn();
    const on = vi.fn((_name: string, _h: (p: unknown) => void) => off);
    const simSubscribe = vi.fn(() => () => {});
    const host: BridgeHost = {};
    const b = createBackend(host, () => ({ subscribe: simSubscribe }) as unknown as Backend);
    b.subscribe("tunnel:stopped", () => {});
    await flush();
    expect(simSubscribe).toHaveBeenCalledTimes(1);

    host.quillfen = { events: { on } };
    const handler = vi.fn();
    const unsubscribe = b.subscribe("tunnel:delivery", handler);
    expect(on).toHaveBeenCalledWith("tunnel:delivery", handler);
    unsubscribe();
    expect(off).toHaveBeenCalledTimes(1);
    await flush();
    expect(simSubscribe).toHaveBeenCalledTimes(1);
  });

  it("never loads the simulated backend while the bridge is there", async () => {
    const host: BridgeHost = { quillfen: { App: { IsLoggedIn: async () => true }, events: { on: () => () => {} } } };
    const make = vi.fn(neverSimulated);
    const b = createBackend(host, make);
    expect(await b.IsLoggedIn()).toBe(true);
    b.subscribe("tunnel:stopped", () => {})();
    await flush();
    expect(make).not.toHaveBeenCalled();
  });

  it("a subscription dropped while the simulated backend loads never reaches it", async () => {
    const simSubscribe = vi.fn(() => () => {});
    const b = createBackend({}, () => ({ subscribe: simSubscribe }) as unknown as Backend);
    b.subscribe("tunnel:stopped", () => {})();
    await flush();
    expect(simSubscribe).not.toHaveBeenCalled();
  });

  it("falls back to the simulated backend without a bridge", async () => {
    const b = createBackend({});
    expect(await b.IsLoggedIn()).toBe(false);
    expect(await b.ListEndpoints()).toHaveLength(3);
  });
});
