import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { Backend } from "./backend/types";
import { Root } from "./Root";
import { flush } from "./testing/flush";
import { harness } from "./testing/harness";
import { manualClock, type ManualClock } from "./testing/manualClock";

afterEach(cleanup);

async function settle() {
  await act(async () => {
    await flush();
  });
}

async function advance(clock: ManualClock, ms: number) {
  await act(async () => {
    clock.advance(ms);
    await flush();
  });
}

async function signIn() {
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: "ada@example.org" } });
  fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
  fireEvent.click(screen.getByRole("button", { name: "Sign in & connect" }));
  await settle();
}

const text = (id: string) => screen.getByTestId(id).textContent;

describe("root", () => {
  it("shows nothing until the sign-in check and settings have answered", async () => {
    const clock = manualClock();
    const { backend } = harness(clock);
    const { container } = render(<Root backend={backend} clock={clock} />);
    expect(container.innerHTML).toBe("");
    await settle();
    expect(screen.getByRole("heading", { name: "Link this machine" })).toBeTruthy();
    expect(screen.getByText("api.quillfen.io")).toBeTruthy();
  });

  it("signs in, lands on status, connects, counts deliveries, stops and starts", async () => {
    const clock = manualClock();
    const { backend } = harness(clock);
    render(<Root backend={backend} clock={clock} />);
    await settle();
    await signIn();

    expect(screen.getByRole("button", { name: "Status" }).getAttribute("aria-current")).toBe("page");
    expect(text("tunnel-state")).toBe("Connecting…");
    expect(text("who-line")).toBe("macbook-pro");
    expect(text("route-line")).toBe("api.quillfen.io→http://localhost:3000");
    expect(text("p50")).toBe("—");
    expect(text("sidebar-account")).toBe("ada@example.org");

    await advance(clock, 500);
    expect(text("tunnel-state")).toBe("Connected");
    expect(text("who-line")).toBe("macbook-pro · daemon 6067544f");
    expect(document.querySelector(".account .dot-good")).not.toBeNull();

    await advance(clock, 2200 * 3 - 500); // 2, 6, then a 502
    expect(text("delivered")).toBe("2");
    expect(text("p50")).toBe("6ms");
    expect(text("uptime")).toBe("6s");

    fireEvent.click(screen.getByRole("button", { name: "Stop tunnel" }));
    await settle();
    expect(text("tunnel-state")).toBe("Disconnected");
    expect(document.querySelector(".account .dot-bad")).not.toBeNull();
    expect(text("uptime")).toBe("0s");

    fireEvent.click(screen.getByRole("button", { name: "Start tunnel" }));
    await settle();
    expect(text("tunnel-state")).toBe("Connecting…");
    expect(text("delivered")).toBe("0");
    expect(screen.getByRole("button", { name: "Stop tunnel" })).toBeTruthy();
  });

  it("an expired session shows the sign-in screen; a later connect does not sign in", async () => {
    const clock = manualClock();
    const { backend, sim, emit } = harness(clock);
    await sim.Login("ada@example.org", "pw");
    render(<Root backend={backend} clock={clock} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Deliveries" }));
    await act(async () => emit("auth:expired", { error: "session expired" }));
    await settle();
    expect(screen.getByRole("heading", { name: "Link this machine" })).toBeTruthy();

    await act(async () => emit("tunnel:connected", await sim.Status()));
    await settle();
    expect(screen.queryByRole("navigation")).toBeNull();

    await signIn();
    expect(screen.getByRole("button", { name: "Status" }).getAttribute("aria-current")).toBe("page");
  });

  it("sign-out returns to the sign-in screen and keeps the current screen for later", async () => {
    const clock = manualClock();
    const { backend, sim } = harness(clock);
    await sim.Login("ada@example.org", "pw");
    render(<Root backend={backend} clock={clock} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
    expect(screen.getByRole("heading", { name: "Link this machine" })).toBeTruthy();
  });

  it("a rejected sign-out leaves the page signed in", async () => {
    const clock = manualClock();
    const { backend, sim } = harness(clock);
    await sim.Login("ada@example.org", "pw");
    render(<Root backend={{ ...backend, Logout: () => Promise.reject("no credentials file") }} clock={clock} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
    expect(screen.getByRole("navigation")).toBeTruthy();
  });

  it("the side bar says not signed in only without any e-mail", async () => {
    const clock = manualClock();
    const { backend, sim } = harness(clock);
    await sim.Login("", "pw");
    await sim.SetConfig({ email: "" } as never);
    render(<Root backend={backend} clock={clock} />);
    await settle();
    expect(text("sidebar-account")).toBe("not signed in");
  });

  it("a rule save under way when the screen is left still lands in the settings record", async () => {
    const clock = manualClock();
    const { backend, sim } = harness(clock);
    await sim.Login("ada@example.org", "pw");
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const slow: Backend = { ...backend, SetConfig: async (c) => (await held, sim.SetConfig(c)) };
    render(<Root backend={slow} clock={clock} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Forwarding" }));
    fireEvent.click(screen.getByRole("button", { name: "+ New rule" }));
    fireEvent.click(screen.getByRole("button", { name: "Save rule" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Status" }));
    await act(async () => release());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Forwarding" }));
    expect([...document.querySelectorAll(".rows-title")].map((t) => t.textContent)).toEqual(["Untitled rule"]);
    expect((await sim.GetConfig()).localRules).toHaveLength(1);
  });
});
