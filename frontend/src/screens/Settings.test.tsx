import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BackendProvider } from "../backend/context";
import { createSimulatedBackend } from "../backend/simulated";
import type { Backend, DesktopConfig, LocalRule } from "../backend/types";
import { flush } from "../testing/flush";
import { manualClock } from "../testing/manualClock";
import { Settings } from "./Settings";

afterEach(cleanup);

const RULE: LocalRule = { id: "lr_1", name: "r", matcher: { text: "x" }, forwardTo: "localhost:4000", enabled: true };

/** Fills in defaults the way the desktop backend does when it stores the record. */
function withDefaults(sim: Backend): Partial<Backend> {
  return {
    SetConfig: (c) =>
      sim.SetConfig({
        ...c,
        host: c.host || "localhost",
        port: c.port === 0 ? 3000 : c.port,
        serverUrl: c.serverUrl || "https://api.quillfen.io",
      }),
  };
}

async function show(over: (sim: Backend) => Partial<Backend> = withDefaults) {
  const sim = createSimulatedBackend(manualClock());
  await sim.SetConfig({ localRules: [RULE], email: "ada@example.org" } as DesktopConfig);
  const backend: Backend = { ...sim, ...over(sim) };
  const start = await sim.GetConfig();
  const saved: DesktopConfig[] = [];
  const onSignOut = vi.fn();
  function Host() {
    const [settings, setSettings] = useState(start);
    return (
      <BackendProvider backend={backend}>
        <Settings
          settings={settings}
          onSaved={(c) => {
            saved.push(c);
            setSettings(c);
          }}
          onSignOut={onSignOut}
        />
      </BackendProvider>
    );
  }
  render(<Host />);
  return { sim, saved, onSignOut };
}

async function settle() {
  await act(async () => {
    await flush();
  });
}

const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(input(label), { target: { value } });
const save = async () => {
  fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
  await settle();
};

describe("settings screen", () => {
  it("shows the record in its four rows", async () => {
    await show();
    expect(input("Forward to").value).toBe("localhost:3000");
    expect(input("Endpoints").placeholder).toBe("all endpoints");
    expect(input("Server").value).toBe("api.quillfen.io");
    expect(screen.getByRole("button", { name: "Launch at login" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Only forward these endpoints — blank means all")).toBeTruthy();
  });

  it("clearing Forward to shows localhost:0; saving stores 3000, which the field then shows", async () => {
    const { sim } = await show();
    type("Forward to", "");
    expect(input("Forward to").value).toBe("localhost:0");
    await save();
    expect((await sim.GetConfig()).port).toBe(3000);
    expect(input("Forward to").value).toBe("localhost:3000");
  });

  it("reads host and port leniently as typed", async () => {
    await show();
    type("Forward to", "myhost");
    expect(input("Forward to").value).toBe("myhost:0");
    type("Forward to", "localhost:3000abc");
    expect(input("Forward to").value).toBe("localhost:3000");
    type("Forward to", "::1");
    expect(input("Forward to").value).toBe("localhost:0");
  });

  it("an empty server saves the default, shown after; Saved stays until the next edit", async () => {
    const { sim, saved } = await show();
    type("Server", "");
    type("Endpoints", "payments");
    fireEvent.click(screen.getByRole("button", { name: "Launch at login" }));
    await save();
    expect(input("Server").value).toBe("https://api.quillfen.io");
    expect(screen.getByText("Saved")).toBeTruthy();
    const stored = await sim.GetConfig();
    expect(stored).toMatchObject({ endpoints: "payments", autoStart: false, email: "ada@example.org", localRules: [RULE] });
    expect(saved).toHaveLength(1);
    type("Endpoints", "payments,github");
    expect(screen.queryByText("Saved")).toBeNull();
  });

  it("sends email and rules back as received, so rules saved elsewhere stay", async () => {
    const setConfig = vi.fn(async (_c: DesktopConfig) => {});
    await show(() => ({ SetConfig: setConfig }));
    type("Endpoints", "x");
    await save();
    expect(setConfig.mock.calls[0][0]).toMatchObject({ email: "ada@example.org", localRules: [RULE], endpoints: "x" });
  });

  it("a rejected save shows the error as it comes, keeps the edits and no Saved", async () => {
    let reject: (e: unknown) => void = () => {};
    const { saved } = await show(() => ({
      SetConfig: () => new Promise<void>((_, r) => (reject = r)),
    }));
    type("Endpoints", "mine");
    fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
    const busy = screen.getByRole("button", { name: "Save changes" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(busy.querySelector(".spinner")).not.toBeNull();
    reject("saved settings, but failed to update launch-at-login: access denied");
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "saved settings, but failed to update launch-at-login: access denied",
    );
    expect(screen.queryByText("Saved")).toBeNull();
    expect(input("Endpoints").value).toBe("mine");
    expect(saved).toEqual([]);
    expect((screen.getByRole("button", { name: "Save changes" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("a failed read-back shows an error object's message", async () => {
    await show((sim) => ({ ...withDefaults(sim), GetConfig: () => Promise.reject(new Error("bridge closed")) }));
    await save();
    expect(screen.getByRole("alert").textContent).toBe("bridge closed");
  });

  it("the error stays through edits and is cleared by the next save", async () => {
    let fail = true;
    await show((sim) => ({ SetConfig: (c) => (fail ? Promise.reject("nope") : sim.SetConfig(c)) }));
    await save();
    type("Endpoints", "y");
    expect(screen.getByRole("alert").textContent).toBe("nope");
    fail = false;
    await save();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Saved")).toBeTruthy();
  });

  it("Sign out calls back", async () => {
    const { onSignOut } = await show();
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(onSignOut).toHaveBeenCalledTimes(1);
  });
});

describe("hold, secret headers and signing secrets", () => {
  it("edits the hold and the secret-headers switch and saves them with the rest", async () => {
    const { saved } = await show();
    await settle();
    const hold = input("Hold while restarting");
    expect(hold.value).toBe("10");
    fireEvent.change(hold, { target: { value: "4s" } });
    expect(hold.value).toBe("4");
    fireEvent.click(screen.getByRole("button", { name: "Show secret headers" }));
    fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
    await settle();
    expect(saved.at(-1)).toMatchObject({ holdSeconds: 4, showSecrets: true, localRules: [RULE] });
  });

  it("keeps a signing secret through the backend and lists the setup, never the secret", async () => {
    const SetSigningSecret = vi.fn().mockResolvedValue(undefined);
    const { saved, sim } = await show((s) => ({
      ...withDefaults(s),
      SetSigningSecret: async (...args: Parameters<Backend["SetSigningSecret"]>) => {
        SetSigningSecret(...args);
        await s.SetSigningSecret(...args);
      },
    }));
    await settle();
    const endpoints = await sim.ListEndpoints();
    fireEvent.change(input("Endpoint"), { target: { value: endpoints[0].id } });
    fireEvent.change(input("Scheme"), { target: { value: "standard" } });
    expect(screen.queryByLabelText("Header")).toBeNull();
    fireEvent.change(input("Secret"), { target: { value: "whsec_abc" } });
    expect(input("Secret").type).toBe("password");
    fireEvent.click(screen.getByRole("button", { name: "Save secret" }));
    await settle();
    expect(SetSigningSecret).toHaveBeenCalledWith(endpoints[0].id, "standard", "", "whsec_abc");
    expect(await screen.findByText("Secret saved")).toBeTruthy();
    expect(input("Secret").value).toBe("");
    expect(saved.at(-1)!.signing).toEqual([{ endpointId: endpoints[0].id, scheme: "standard", header: "" }]);
    const setup = screen.getByTestId("signing-setup");
    expect(setup.textContent).toContain(endpoints[0].name);
    expect(document.body.textContent).not.toContain("whsec_abc");

    fireEvent.click(screen.getByRole("button", { name: `Remove the signing secret of ${endpoints[0].name}` }));
    await settle();
    expect(screen.queryByTestId("signing-setup")).toBeNull();
  });

  it("shows the backend's refusal", async () => {
    await show((s) => ({ ...withDefaults(s), SetSigningSecret: () => Promise.reject(new Error("a signing secret is needed")) }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Save secret" }));
    expect(await screen.findByText("a signing secret is needed")).toBeTruthy();
  });
});
