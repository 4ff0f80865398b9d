import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { INITIAL_SNAPSHOT } from "../model/status";
import { Root } from "../Root";
import { flush } from "../testing/flush";
import { harness } from "../testing/harness";
import { manualClock } from "../testing/manualClock";

afterEach(cleanup);

async function settle() {
  await act(async () => {
    await flush();
  });
}

/**
 * The page signed in (the simulated backend takes any password), on the
 * status screen. The page's clock is its own: moving it makes the simulated
 * tunnel neither connect nor deliver.
 */
async function signedIn() {
  const clock = manualClock(new Date(2025, 2, 14, 9, 26, 53).getTime());
  const h = harness(manualClock());
  render(<Root backend={h.backend} clock={clock} />);
  await settle();
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: "ada@example.org" } });
  fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
  fireEvent.click(screen.getByRole("button", { name: "Sign in & connect" }));
  await settle();
  const send: typeof h.emit = (name, payload) => act(() => h.emit(name, payload));
  return { ...h, clock, send };
}

const nav = () => screen.getByRole("navigation", { name: "Screens" });
const activityEntry = () => within(nav()).getByRole("button", { name: "Activity" });
const rows = () =>
  screen.getAllByRole("row").slice(1).map((r) => within(r).getAllByRole("cell").map((c) => c.textContent));

describe("activity screen", () => {
  it("lists the tunnel's messages with time, kind and text, newest first, errors and security marked", async () => {
    const { send, clock } = await signedIn();
    send("tunnel:info", { kind: "ping", message: "a1b2c3d4" });
    act(() => clock.advance(2000));
    send("tunnel:info", { kind: "ping", message: "9f8e7d6c" });
    send("tunnel:error", { kind: "security", message: "rejected message with invalid signature" });
    act(() => clock.advance(61_000));
    send("tunnel:error", { kind: "server_error", message: "rate limited" });
    send("tunnel:info", { kind: "auth_refreshed", message: "" });

    fireEvent.click(activityEntry());
    expect(screen.getByRole("heading", { level: 1, name: "Activity" })).toBeTruthy();
    expect(rows()).toEqual([
      ["09:27:56", "Sign-in", "Access token refreshed"],
      ["09:27:56", "Server error", "rate limited"],
      ["09:26:55", "Security", "rejected message with invalid signature"],
      ["09:26:55", "Ping", "Answered 2 pings of the service, the last 9f8e7d6c"],
    ]);
    const marks = screen.getAllByRole("row").slice(1).map((r) => r.className);
    expect(marks).toEqual(["activity-row", "activity-row is-error", "activity-row is-security", "activity-row"]);
    expect(screen.getByRole("table", { name: "Tunnel messages, newest first" })).toBeTruthy();
    expect(screen.getByTestId("activity-count").textContent).toBe("4 messages");
  });

  it("counts new errors on the navigation until the screen is seen, keeping the entry's name", async () => {
    const { send } = await signedIn();
    expect(screen.queryByTestId("nav-count-activity")).toBeNull();
    send("tunnel:error", { kind: "security", message: "rejected ping with invalid signature" });
    send("tunnel:info", { kind: "ping", message: "a1b2c3d4" });
    send("tunnel:disconnected", { error: "read: EOF", retryInMs: 1000 });
    expect(screen.getByTestId("nav-count-activity").textContent).toBe("2");
    expect(activityEntry().getAttribute("aria-describedby")).toBeTruthy();
    expect(document.getElementById(activityEntry().getAttribute("aria-describedby")!)!.textContent).toBe("2 new errors");

    fireEvent.click(activityEntry());
    expect(screen.queryByTestId("nav-count-activity")).toBeNull();
    // What arrives while the screen shows is seen at once.
    send("tunnel:error", { kind: "error", message: "failed to send ping response: closed" });
    expect(screen.queryByTestId("nav-count-activity")).toBeNull();
    expect(rows()[0]).toEqual([expect.any(String), "Error", "failed to send ping response: closed"]);

    fireEvent.click(within(nav()).getByRole("button", { name: "Deliveries" }));
    send("tunnel:info", { kind: "info", message: "session expired, retrying in 60s..." });
    expect(screen.queryByTestId("nav-count-activity")).toBeNull();
    send("tunnel:error", { kind: "server_error", message: "rate limited" });
    expect(screen.getByTestId("nav-count-activity").textContent).toBe("1");
    expect(document.getElementById(activityEntry().getAttribute("aria-describedby")!)!.textContent).toBe("1 new error");
    send("auth:expired", { error: "session expired" });
    // The session's end leads to the sign-in screen; the count waits behind it.
    expect(screen.getByRole("heading", { name: "Link this machine" })).toBeTruthy();
  });

  it("shows errors only, clears the list, and says when there is nothing", async () => {
    const { send } = await signedIn();
    fireEvent.click(activityEntry());
    expect(screen.getByText("No messages from the tunnel yet.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Clear" }) as HTMLButtonElement).disabled).toBe(true);

    send("tunnel:connected", { ...INITIAL_SNAPSHOT, name: "build-host", daemonId: "6067544f", connected: true });
    send("tunnel:disconnected", { error: "read: EOF", retryInMs: 2000 });
    send("tunnel:info", { kind: "auth_refreshing", message: "" });
    const show = screen.getByRole("group", { name: "Show" });
    fireEvent.click(within(show).getByRole("button", { name: "Errors" }));
    expect(within(show).getByRole("button", { name: "Errors" }).getAttribute("aria-pressed")).toBe("true");
    expect(rows()).toEqual([[expect.any(String), "Disconnected", "read: EOF — retrying in 2s"]]);
    expect(screen.getByTestId("activity-count").textContent).toBe("1 message");

    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.getByText("No errors.")).toBeTruthy();
    fireEvent.click(within(show).getByRole("button", { name: "All" }));
    expect(screen.getByText("No messages from the tunnel yet.")).toBeTruthy();
    expect(screen.queryByRole("table")).toBeNull();
  });
});
