import { describe, expect, it } from "vitest";
import type { Delivery } from "../backend/types";
import {
  errorText,
  groupDigits,
  medianLatency,
  methodBadge,
  routeLine,
  sideBarEmail,
  stripScheme,
  tunnelState,
  uptimeText,
  whoLine,
} from "./format";

const d = (durationMs: number, failed = false, statusCode = 200): Delivery => ({
  id: `x${durationMs}`, method: "POST", path: "/", statusCode, durationMs, eventId: "", at: "", failed,
});

describe("uptimeText", () => {
  it.each([
    [0, "0s"],
    [-4, "0s"],
    [1, "1s"],
    [59, "59s"],
    [60, "1m 0s"],
    [125, "2m 5s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [3725, "1h 2m"],
    [90061, "25h 1m"],
  ])("%d seconds reads %s", (s, text) => {
    expect(uptimeText(s)).toBe(text);
  });
});

describe("medianLatency", () => {
  it.each([
    ["no deliveries", [], null],
    ["only failed ones", [d(5, true), d(9, true)], null],
    ["one delivery", [d(7)], 7],
    ["even count takes the upper middle", [d(9), d(2), d(6), d(3)], 6],
    ["odd count", [d(30), d(1), d(4)], 4],
    ["sorted numerically, not as text", [d(100), d(9), d(20)], 20],
    ["failed ones are left out", [d(2), d(500, true), d(3)], 3],
    ["a 4xx not flagged failed still counts", [d(2), d(40, false, 404), d(50, false, 500)], 40],
  ])("%s", (_name, list, want) => {
    expect(medianLatency(list as Delivery[])).toBe(want);
  });
});

describe("who and route lines", () => {
  it.each([
    [{ name: "macbook-pro", daemonId: "6067544fabcdef" }, "macbook-pro · daemon 6067544f"],
    [{ name: "box", daemonId: "abc" }, "box · daemon abc"],
    [{ name: "", daemonId: "" }, "this machine"],
    [{ name: "", daemonId: "0123456789" }, "this machine · daemon 01234567"],
  ])("who line of %j", (s, want) => {
    expect(whoLine(s)).toBe(want);
  });

  it.each([
    ["https://api.quillfen.io", "api.quillfen.io"],
    ["http://127.0.0.1:8080/base", "127.0.0.1:8080/base"],
    ["api.quillfen.io", "api.quillfen.io"],
    ["HTTPS://upper.example", "HTTPS://upper.example"],
    ["https://https://twice", "https://twice"],
  ])("stripScheme(%s)", (url, want) => {
    expect(stripScheme(url)).toBe(want);
  });

  it("route line joins server and local target with an arrow", () => {
    expect(routeLine({ serverUrl: "https://api.quillfen.io", host: "localhost", port: 3000 })).toBe(
      "api.quillfen.io → http://localhost:3000",
    );
  });
});

describe("small texts", () => {
  it("groups digits by locale", () => {
    expect(groupDigits(1234, "en-US")).toBe("1,234");
    expect(groupDigits(0, "en-US")).toBe("0");
    expect(groupDigits(1234567, "de-DE")).toBe("1.234.567");
  });

  it("tunnel state prefers connected, then running", () => {
    expect(tunnelState({ connected: true, running: true })).toBe("connected");
    expect(tunnelState({ connected: false, running: true })).toBe("connecting");
    expect(tunnelState({ connected: false, running: false })).toBe("disconnected");
  });

  it("side bar e-mail falls back from snapshot to settings to a notice", () => {
    expect(sideBarEmail({ email: "a@x.io" }, { email: "b@x.io" })).toBe("a@x.io");
    expect(sideBarEmail({ email: "" }, { email: "b@x.io" })).toBe("b@x.io");
    expect(sideBarEmail({ email: "" }, {})).toBe("not signed in");
    expect(sideBarEmail({ email: "" }, null)).toBe("not signed in");
  });

  it.each([
    ["invalid email or password", "invalid email or password"],
    [new Error("not logged in"), "not logged in"],
    [{ message: "from an object" }, "from an object"],
    ["", ""],
    [undefined, ""],
    [null, ""],
  ])("errorText(%s)", (reason, want) => {
    expect(errorText(reason)).toBe(want);
  });

  it.each([
    ["GET", "get", "GET"],
    ["put", "put", "PUT"],
    ["delete", "del", "DEL"],
    ["POST", "post", "POST"],
    ["patch", "post", "PATCH"],
  ])("method badge of %s", (m, tone, label) => {
    expect(methodBadge(m)).toEqual({ tone, label });
  });
});
