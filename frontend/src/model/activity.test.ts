import { describe, expect, it } from "vitest";
import { INITIAL_SNAPSHOT } from "./status";
import {
  ACTIVITY_LIMIT,
  INITIAL_ACTIVITY,
  clockTime,
  createActivityStore,
  entryText,
  fromEvent,
  isError,
  kindLabel,
  reduceActivity,
  unseenErrors,
  type ActivityAction,
  type ActivityState,
} from "./activity";
import { harness } from "../testing/harness";
import { manualClock } from "../testing/manualClock";

const add = (kind: string, message = "", at = 0): ActivityAction => ({ type: "add", at, kind, message });
const run = (actions: ActivityAction[], from: ActivityState = INITIAL_ACTIVITY) => actions.reduce(reduceActivity, from);

describe("activity entries from the backend's events", () => {
  it.each([
    ["tunnel:error", { kind: "security", message: "rejected ping with invalid signature" }, "security", "rejected ping with invalid signature"],
    ["tunnel:error", { kind: "server_error", message: "rate limited" }, "server_error", "rate limited"],
    ["tunnel:error", { kind: "error", message: "failed to send delivery response: closed" }, "error", "failed to send delivery response: closed"],
    ["tunnel:info", { kind: "info", message: "session expired, retrying in 60s..." }, "info", "session expired, retrying in 60s..."],
    ["tunnel:info", { kind: "auth_refreshing", message: "" }, "auth_refreshing", ""],
    ["tunnel:disconnected", { error: "read: connection reset by peer", retryInMs: 4000 }, "disconnected", "read: connection reset by peer — retrying in 4s"],
    ["tunnel:disconnected", { error: "", retryInMs: 1500 }, "disconnected", "Disconnected — retrying in 1.5s"],
    ["tunnel:disconnected", { error: "EOF", retryInMs: 0 }, "disconnected", "EOF — retrying in 0 ms"],
    ["tunnel:connected", { ...INITIAL_SNAPSHOT, name: "build-host", daemonId: "6067544f" }, "connected", "Connected as build-host · daemon 6067544f"],
    ["tunnel:connected", { ...INITIAL_SNAPSHOT, name: "build-host" }, "connected", "Connected as build-host"],
    ["tunnel:stopped", { ...INITIAL_SNAPSHOT, lastError: "authentication failed" }, "stopped", "Tunnel stopped: authentication failed"],
    ["tunnel:stopped", INITIAL_SNAPSHOT, "stopped", "Tunnel stopped"],
    ["auth:expired", { error: "session expired: refresh refused" }, "auth_expired", "session expired: refresh refused"],
  ] as const)("%s %j", (name, payload, kind, message) => {
    expect(fromEvent(name, payload as never)).toEqual({ kind, message });
  });

  it.each([
    // kind, message, count: label, text, marked as an error
    ["security", "rejected message with invalid signature", 1, "Security", "rejected message with invalid signature", true],
    ["server_error", "rate limited", 1, "Server error", "rate limited", true],
    ["error", "failed to parse deliver message: x", 1, "Error", "failed to parse deliver message: x", true],
    ["disconnected", "EOF — retrying in 1s", 1, "Disconnected", "EOF — retrying in 1s", true],
    ["auth_expired", "", 1, "Sign-in", "The session expired — sign in again", true],
    ["auth_refreshing", "", 1, "Sign-in", "Refreshing the access token…", false],
    ["auth_refreshed", "", 1, "Sign-in", "Access token refreshed", false],
    ["info", "session expired, retrying in 60s...", 1, "Info", "session expired, retrying in 60s...", false],
    ["ping", "a1b2c3d4", 1, "Ping", "Answered a ping of the service (a1b2c3d4)", false],
    ["ping", "9f8e7d6c", 3, "Ping", "Answered 3 pings of the service, the last 9f8e7d6c", false],
    ["connected", "Connected as h", 1, "Connected", "Connected as h", false],
    ["stopped", "Tunnel stopped", 1, "Stopped", "Tunnel stopped", false],
    ["brand_new_kind", "", 1, "brand_new_kind", "brand_new_kind", false],
  ] as const)("%s shows as %s", (kind, message, count, label, text, error) => {
    expect(kindLabel(kind)).toBe(label);
    expect(entryText({ kind, message, count })).toBe(text);
    expect(isError(kind)).toBe(error);
  });

  it("writes the local time with seconds", () => {
    expect(clockTime(new Date(2025, 2, 14, 9, 6, 3).getTime())).toBe("09:06:03");
    expect(clockTime(new Date(2025, 2, 14, 23, 59, 59).getTime())).toBe("23:59:59");
  });
});

describe("the activity list", () => {
  it("puts the newest first and merges pings in a row into one counted entry", () => {
    const s = run([add("ping", "aaaa", 1), add("ping", "bbbb", 2), add("security", "bad sig", 3), add("ping", "cccc", 4), add("ping", "dddd", 5)]);
    expect(s.entries.map((e) => [e.id, e.kind, e.message, e.count, e.at])).toEqual([
      [3, "ping", "dddd", 2, 5],
      [2, "security", "bad sig", 1, 3],
      [1, "ping", "bbbb", 2, 2],
    ]);
  });

  it(`keeps at most ${ACTIVITY_LIMIT} entries, dropping the oldest`, () => {
    const s = run(Array.from({ length: ACTIVITY_LIMIT + 3 }, (_, i) => add("info", `m${i}`)));
    expect(s.entries).toHaveLength(ACTIVITY_LIMIT);
    expect(s.entries[0].message).toBe(`m${ACTIVITY_LIMIT + 2}`);
    expect(s.entries.at(-1)!.message).toBe("m3");
  });

  it("counts the errors that arrived since the screen was last seen", () => {
    const cases: Array<[string, ActivityAction[], number]> = [
      ["nothing yet", [], 0],
      ["errors and infos", [add("security"), add("info"), add("server_error"), add("ping"), add("disconnected")], 3],
      ["seen, then one more", [add("error"), add("error"), { type: "viewing", on: true }, { type: "viewing", on: false }, add("auth_expired")], 1],
      ["arrived while viewing", [{ type: "viewing", on: true }, add("error"), add("security"), { type: "viewing", on: false }], 0],
      ["cleared", [add("error"), { type: "clear" }], 0],
      ["cleared, then a new one", [add("error"), { type: "clear" }, add("error"), add("info")], 1],
    ];
    for (const [name, actions, want] of cases) expect(unseenErrors(run(actions)), name).toBe(want);
  });

  it("counts only what is still listed", () => {
    const s = run([add("error"), ...Array.from({ length: ACTIVITY_LIMIT }, () => add("info"))]);
    expect(unseenErrors(s)).toBe(0);
  });

  it("changes nothing for a repeated view or a clear of an empty list", () => {
    const viewing = run([add("error"), { type: "viewing", on: true }]);
    expect(reduceActivity(viewing, { type: "viewing", on: true })).toBe(viewing);
    expect(reduceActivity(INITIAL_ACTIVITY, { type: "clear" })).toBe(INITIAL_ACTIVITY);
    expect(reduceActivity(INITIAL_ACTIVITY, { type: "viewing", on: false })).toBe(INITIAL_ACTIVITY);
  });
});

describe("the activity store", () => {
  it("hears the six events with the clock's time until stopped", () => {
    const clock = manualClock(Date.UTC(2025, 2, 14, 8, 26, 53));
    const { backend, emit } = harness(clock);
    const store = createActivityStore(backend, clock);
    let changes = 0;
    store.subscribe(() => (changes += 1));
    store.start();
    store.start();
    emit("tunnel:error", { kind: "security", message: "rejected ping with invalid signature" });
    clock.advance(1000);
    emit("tunnel:info", { kind: "auth_refreshed", message: "" });
    emit("tunnel:disconnected", { error: "EOF", retryInMs: 2000 });
    emit("tunnel:connected", { ...INITIAL_SNAPSHOT, name: "h" });
    emit("auth:expired", { error: "e" });
    emit("tunnel:stopped", INITIAL_SNAPSHOT);
    emit("tunnel:received", { method: "POST", path: "/", eventId: "x" });
    expect(store.getState().entries.map((e) => [e.kind, e.at - Date.UTC(2025, 2, 14, 8, 26, 53)])).toEqual([
      ["stopped", 1000],
      ["auth_expired", 1000],
      ["connected", 1000],
      ["disconnected", 1000],
      ["auth_refreshed", 1000],
      ["security", 0],
    ]);
    expect(changes).toBe(6);
    expect(unseenErrors(store.getState())).toBe(3);

    store.setViewing(true);
    expect(unseenErrors(store.getState())).toBe(0);
    store.stop();
    emit("tunnel:error", { kind: "error", message: "after the end" });
    expect(store.getState().entries).toHaveLength(6);
  });
});
