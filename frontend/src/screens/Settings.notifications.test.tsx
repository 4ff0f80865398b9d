import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { BackendProvider } from "../backend/context";
import { createSimulatedBackend } from "../backend/simulated";
import type { DesktopConfig } from "../backend/types";
import { flush } from "../testing/flush";
import { manualClock } from "../testing/manualClock";
import { Settings } from "./Settings";

afterEach(cleanup);

describe("the desktop notifications switch", () => {
  it("is off for a record without the key, and is saved with the other settings, on and off again", async () => {
    const backend = createSimulatedBackend(manualClock());
    const sent: DesktopConfig[] = [];
    const setConfig = backend.SetConfig;
    backend.SetConfig = async (c) => {
      sent.push(structuredClone(c));
      await setConfig(c);
    };
    let record = await backend.GetConfig();
    expect(record.notifications).toBeUndefined();
    const view = () => (
      <BackendProvider backend={backend}>
        <Settings settings={record} onSaved={(c) => (record = c)} onSignOut={() => {}} />
      </BackendProvider>
    );
    const { rerender } = render(view());
    const toggle = () => screen.getByRole("button", { name: "Desktop notifications" });
    expect(toggle().getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByText(/stays disconnected for 30 s/)).toBeTruthy();

    for (const on of [true, false]) {
      fireEvent.click(toggle());
      expect(toggle().getAttribute("aria-pressed")).toBe(String(on));
      fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
      await act(flush);
      rerender(view());
      expect(sent.at(-1)).toMatchObject({ notifications: on, autoStart: true, host: "localhost" });
      expect(record.notifications).toBe(on);
      expect(toggle().getAttribute("aria-pressed")).toBe(String(on));
    }
  });
});
