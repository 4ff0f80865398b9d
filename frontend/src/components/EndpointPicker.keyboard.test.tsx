import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EndpointInfo } from "../backend/types";
import { EndpointPicker } from "./EndpointPicker";

afterEach(cleanup);

const ENDPOINTS: EndpointInfo[] = [
  { id: "ep-payments", name: "payments", slug: "payments", publicId: "wep_pay01" },
  { id: "ep-github", name: "github", slug: "github", publicId: "wep_gh002" },
  { id: "ep-wiki", name: "wikimedia", slug: "wikimedia", publicId: "wep_wk003" },
];

/** A focused picker inside a container that records the keys reaching it. */
function focusedPicker(initial = "") {
  const onChange = vi.fn();
  const outer = vi.fn();
  function Host() {
    const [id, setId] = useState(initial);
    return (
      <div onKeyDown={(e) => outer(e.key, e.defaultPrevented)}>
        <EndpointPicker
          label="Endpoint"
          endpoints={ENDPOINTS}
          value={id}
          onChange={(next) => {
            onChange(next);
            setId(next);
          }}
        />
      </div>
    );
  }
  render(<Host />);
  const input = screen.getByRole("combobox", { name: "Endpoint" }) as HTMLInputElement;
  input.focus();
  fireEvent.focus(input);
  const key = (k: string) => fireEvent.keyDown(input, { key: k });
  /** The name of the entry the arrow keys have reached, through the input's active descendant. */
  const active = () => {
    const id = input.getAttribute("aria-activedescendant");
    return id ? document.getElementById(id)?.querySelector(".picker-name")?.textContent : undefined;
  };
  return { input, key, active, onChange, outer };
}

describe("endpoint picker from the keyboard", () => {
  it("arrow keys walk the entries and wrap at both ends", () => {
    const { key, active, input } = focusedPicker();
    expect(active()).toBeUndefined();
    const seen = ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "ArrowUp", "End", "Home"].map((k) => {
      key(k);
      return active();
    });
    expect(seen).toEqual(["payments", "github", "wikimedia", "payments", "wikimedia", "github", "wikimedia", "payments"]);
    expect(input.getAttribute("aria-controls")).toBe(screen.getByRole("listbox", { name: "Endpoint" }).id);
    expect(screen.getByRole("option", { selected: true }).textContent).toBe("paymentswep_pay01");
  });

  it("Enter picks the reached entry, closes the menu and keeps the focus", () => {
    const { key, input, onChange } = focusedPicker();
    key("ArrowDown");
    key("ArrowDown");
    key("Enter");
    expect(onChange).toHaveBeenLastCalledWith("ep-github");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(input.getAttribute("aria-expanded")).toBe("false");
    expect(input.value).toBe("github");
    expect(document.activeElement).toBe(input);
  });

  it("Enter with no entry reached picks nothing", () => {
    const { key, onChange } = focusedPicker();
    key("Enter");
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByRole("listbox")).toBeTruthy();
  });

  it("typing starts the walk again over the narrowed entries", () => {
    const { key, active, input } = focusedPicker();
    key("ArrowDown");
    key("ArrowDown");
    fireEvent.change(input, { target: { value: "i" } });
    expect(active()).toBeUndefined();
    key("ArrowUp");
    expect(active()).toBe("wikimedia");
    key("ArrowDown");
    expect(active()).toBe("github");
  });

  it("Escape closes only the menu; with the menu closed it reaches the editor around", () => {
    const { key, input, outer } = focusedPicker("ep-wiki");
    key("Escape");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(input.value).toBe("wikimedia");
    expect(outer).not.toHaveBeenCalled();
    key("Escape");
    expect(outer).toHaveBeenLastCalledWith("Escape", false);
  });

  it("Clear pressed from the keyboard gives the focus back to the input", () => {
    const { input, onChange } = focusedPicker("ep-github");
    const clear = screen.getByRole("button", { name: "Clear" });
    clear.focus();
    fireEvent.click(clear);
    expect(onChange).toHaveBeenLastCalledWith("");
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
    expect(document.activeElement).toBe(input);
  });

  it("an arrow key opens a closed menu on the whole list, at its first or last entry", () => {
    const { key, active, input } = focusedPicker("ep-github");
    key("Escape");
    key("ArrowUp");
    expect(screen.getByRole("listbox")).toBeTruthy();
    expect(input.value).toBe("");
    expect(active()).toBe("wikimedia");
    key("Escape");
    key("ArrowDown");
    expect(active()).toBe("payments");
  });
});
