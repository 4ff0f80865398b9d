import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BackendProvider } from "../backend/context";
import { createSimulatedBackend } from "../backend/simulated";
import type { Backend, DesktopConfig } from "../backend/types";
import { manualClock } from "../testing/manualClock";
import { SignIn } from "./SignIn";

afterEach(cleanup);

const settings = (serverUrl = "https://api.quillfen.io"): DesktopConfig => ({
  host: "localhost", port: 3000, endpoints: "", serverUrl, autoStart: false,
});

function setup(over: Partial<Backend> = {}, cfg = settings()) {
  const backend = { ...createSimulatedBackend(manualClock()), ...over } as Backend;
  const onSignedIn = vi.fn(async () => {});
  render(
    <BackendProvider backend={backend}>
      <SignIn settings={cfg} onSignedIn={onSignedIn} />
    </BackendProvider>,
  );
  const email = screen.getByLabelText("Email") as HTMLInputElement;
  const password = screen.getByLabelText("Password") as HTMLInputElement;
  const button = screen.getByRole("button", { name: "Sign in & connect" });
  const type = (e: string, p: string) => {
    fireEvent.change(email, { target: { value: e } });
    fireEvent.change(password, { target: { value: p } });
  };
  return { backend, onSignedIn, email, password, button, type };
}

/** A promise that the test settles by hand. */
function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe("sign-in screen", () => {
  it("shows its texts and focuses the e-mail field", () => {
    const { email, password } = setup();
    expect(screen.getByRole("heading", { name: "Link this machine" })).toBeTruthy();
    expect(screen.getByText("Sign in to forward webhooks from Quillfen straight to your localhost.")).toBeTruthy();
    expect(document.activeElement).toBe(email);
    expect(email.type).toBe("email");
    expect(password.type).toBe("password");
    expect(password.placeholder).toBe("••••••••••••");
  });

  it.each([
    ["https://api.quillfen.io", "api.quillfen.io"],
    ["http://127.0.0.1:8080/relay", "127.0.0.1:8080/relay"],
    ["relay.internal:9000", "relay.internal:9000"],
  ])("foot line for %s shows %s", (url, shown) => {
    setup({}, settings(url));
    const code = screen.getByText(shown);
    expect(code.tagName).toBe("CODE");
    expect(code.parentElement!.textContent).toBe(`Server · ${shown}`);
  });

  it.each([
    ["", ""],
    ["a@b.io", ""],
    ["", "secret"],
  ])("with e-mail %j and password %j the button does nothing", async (e, p) => {
    const Login = vi.fn(async () => {});
    const { button, type } = setup({ Login });
    type(e, p);
    await act(async () => fireEvent.click(button));
    expect(Login).not.toHaveBeenCalled();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("signs in, starts the tunnel, then hands over; busy meanwhile", async () => {
    const login = deferred();
    const order: string[] = [];
    const { button, type, onSignedIn } = setup({
      Login: vi.fn((e: string, p: string) => (order.push(`Login ${e} ${p}`), login.promise)),
      StartTunnel: vi.fn(async () => void order.push("StartTunnel")),
    });
    onSignedIn.mockImplementation(async () => void order.push("signed in"));
    // The e-mail input itself drops surrounding blanks; the password goes as typed.
    type("a@b.io", " pw ");
    await act(async () => fireEvent.click(button));
    expect(button).toHaveProperty("disabled", true);
    expect(screen.getByRole("status", { name: "Signing in" })).toBeTruthy();
    expect(screen.queryByText("Sign in & connect")).toBeNull();
    // A second submit while busy does nothing.
    await act(async () => fireEvent.submit(button.closest("form")!));
    await act(async () => login.resolve());
    expect(order).toEqual(["Login a@b.io  pw ", "StartTunnel", "signed in"]);
  });

  it.each([
    ["a backend text", "invalid email or password", "invalid email or password"],
    ["an error object", new Error("login: connection refused"), "login: connection refused"],
    ["an empty text", "", "Sign in failed"],
    ["an empty error", new Error(""), "Sign in failed"],
  ])("a rejection with %s shows %j", async (_name, reason, shown) => {
    const { button, type, email, password, onSignedIn } = setup({ Login: () => Promise.reject(reason) });
    type("a@b.io", "wrong");
    await act(async () => fireEvent.click(button));
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(button).toHaveProperty("disabled", false);
    expect([email.value, password.value]).toEqual(["a@b.io", "wrong"]);
    expect(onSignedIn).not.toHaveBeenCalled();
    // Typing leaves the message; the next submission clears it.
    fireEvent.change(password, { target: { value: "right" } });
    expect(screen.getByRole("alert").textContent).toBe(shown);
  });

  it("a failed start after a good sign-in stays, and a new submit signs in again", async () => {
    const Login = vi.fn(async () => {});
    const StartTunnel = vi.fn().mockRejectedValueOnce("not logged in").mockResolvedValueOnce(undefined);
    const { button, type, onSignedIn } = setup({ Login, StartTunnel });
    type("a@b.io", "pw");
    await act(async () => fireEvent.click(button));
    expect(screen.getByRole("alert").textContent).toBe("not logged in");
    expect(onSignedIn).not.toHaveBeenCalled();
    const pending = deferred();
    onSignedIn.mockImplementationOnce(() => pending.promise);
    await act(async () => fireEvent.click(button));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(Login).toHaveBeenCalledTimes(2);
    expect(StartTunnel).toHaveBeenCalledTimes(2);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    await act(async () => pending.resolve());
  });
});
