import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EndpointInfo, Matcher } from "../backend/types";
import { EndpointPicker, PICKER_CLOSE_DELAY_MS } from "./EndpointPicker";
import { MatcherEditor, type MatcherEditorProps } from "./MatcherEditor";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const ENDPOINTS: EndpointInfo[] = [
  { id: "ep-payments", name: "payments", slug: "payments", publicId: "wep_pay01" },
  { id: "ep-github", name: "github", slug: "github", publicId: "wep_gh002" },
  { id: "0123456789abc", name: "", slug: "paylater", publicId: "" },
];

/** The editor over a record it owns; every change is recorded. */
function editor(initial: Matcher, props: Partial<MatcherEditorProps> = {}) {
  const changes: Matcher[] = [];
  function Host() {
    const [m, setM] = useState(initial);
    return (
      <MatcherEditor
        value={m}
        endpoints={ENDPOINTS}
        onChange={(next) => {
          changes.push(next);
          setM(next);
        }}
        {...props}
      />
    );
  }
  render(<Host />);
  const last = () => changes[changes.length - 1];
  return { changes, last };
}

const marked = (group: string) =>
  within(screen.getByRole("group", { name: group }))
    .getAllByRole("button")
    .filter((b) => b.getAttribute("aria-pressed") === "true")
    .map((b) => b.textContent);

describe("matcher editor", () => {
  it("shows the rows asked for, in order", () => {
    editor({}, { showStatus: true, showSearchIn: true });
    const labels = [...document.querySelectorAll(".editor-label")].map((l) => l.textContent);
    expect(labels).toEqual(["Method", "Status", "Transformed", "Endpoint", "Search in"]);
    expect(screen.getByLabelText("Search text")).toBeTruthy();
    cleanup();
    editor({}, { showSearch: false, showEndpoint: false });
    expect([...document.querySelectorAll(".editor-label")].map((l) => l.textContent)).toEqual(["Method", "Transformed"]);
    expect(screen.queryByLabelText("Search text")).toBeNull();
  });

  it("replaces one field per edit and keeps the others", () => {
    const start: Matcher = { text: "a", regex: false, fields: ["body"], methods: ["GET"], status: "ok", transformed: "any", endpoint: "x" };
    const { last } = editor(start, { showStatus: true });
    fireEvent.click(screen.getByRole("button", { name: "PUT" }));
    expect(last()).toEqual({ ...start, methods: ["GET", "PUT"] });
    fireEvent.click(screen.getByRole("button", { name: "Failed" }));
    expect(last()).toEqual({ ...start, methods: ["GET", "PUT"], status: "failed" });
    fireEvent.click(screen.getByRole("button", { name: "No" }));
    expect(last().transformed).toBe("no");
    fireEvent.change(screen.getByLabelText("Search text"), { target: { value: "ab" } });
    expect(last().text).toBe("ab");
  });

  it("method chips add at the end and remove; DELETE is labelled DEL", () => {
    const { last } = editor({});
    const chips = within(screen.getByRole("group", { name: "Method" })).getAllByRole("button");
    expect(chips.map((c) => c.textContent)).toEqual(["POST", "GET", "PUT", "DEL"]);
    fireEvent.click(screen.getByRole("button", { name: "DEL" }));
    fireEvent.click(screen.getByRole("button", { name: "POST" }));
    expect(last().methods).toEqual(["DELETE", "POST"]);
    expect(marked("Method")).toEqual(["POST", "DEL"]);
    fireEvent.click(screen.getByRole("button", { name: "DEL" }));
    expect(last().methods).toEqual(["POST"]);
  });

  it("status and transformed show any when missing", () => {
    editor({}, { showStatus: true });
    expect(marked("Status")).toEqual(["All"]);
    expect(marked("Transformed")).toEqual(["Any"]);
  });

  it("the regex chip flips regex; an invalid pattern gets the red border and the hint", () => {
    const { last } = editor({ text: "(" });
    const input = screen.getByLabelText("Search text");
    expect(input.getAttribute("placeholder")).toBe("search path, body, source…");
    expect(screen.queryByText("invalid regex")).toBeNull();
    const chip = screen.getByTitle("Interpret the search as a regular expression");
    fireEvent.click(chip);
    expect(last()).toEqual({ text: "(", regex: true });
    expect(input.getAttribute("placeholder")).toBe("regex…");
    expect(input.classList.contains("is-invalid")).toBe(true);
    expect(screen.getByText("invalid regex")).toBeTruthy();
    fireEvent.change(input, { target: { value: "(a)" } });
    expect(input.classList.contains("is-invalid")).toBe(false);
    expect(screen.queryByText("invalid regex")).toBeNull();
  });

  it("Search in: a missing list marks all five; a click leaves the other four; the last one off marks all again", () => {
    const { last } = editor({}, { showSearchIn: true });
    expect(marked("Search in")).toEqual(["path", "body", "source", "rule", "endpoint"]);
    fireEvent.click(screen.getByRole("button", { name: "body" }));
    expect(last().fields).toEqual(["path", "source", "rule", "endpoint"]);
    for (const f of ["path", "source", "rule"]) fireEvent.click(screen.getByRole("button", { name: f }));
    expect(marked("Search in")).toEqual(["endpoint"]);
    fireEvent.click(screen.getByRole("button", { name: "endpoint" }));
    expect(last().fields).toEqual(["path", "body", "source", "rule", "endpoint"]);
    expect(marked("Search in")).toHaveLength(5);
  });
});

/** A picker over a selection it owns. */
function picker(initial = "", endpoints = ENDPOINTS, placeholder?: string) {
  const onChange = vi.fn();
  function Host() {
    const [id, setId] = useState(initial);
    return (
      <>
        <EndpointPicker
          label="Endpoint"
          endpoints={endpoints}
          value={id}
          placeholder={placeholder}
          onChange={(next) => {
            onChange(next);
            setId(next);
          }}
        />
        <button type="button">elsewhere</button>
      </>
    );
  }
  render(<Host />);
  const input = screen.getByRole("combobox", { name: "Endpoint" }) as HTMLInputElement;
  const entries = () => screen.queryAllByRole("option").map((o) => o.textContent);
  return { onChange, input, entries };
}

describe("endpoint picker", () => {
  it("opens on focus with an empty query; typing narrows by name, id or slug", () => {
    const { input, entries } = picker();
    expect(input.getAttribute("placeholder")).toBe("any endpoint");
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.focus(input);
    expect(entries()).toEqual(["paymentswep_pay01", "githubwep_gh002", "(unnamed)01234567"]);
    fireEvent.change(input, { target: { value: "PAY" } });
    expect(entries()).toEqual(["paymentswep_pay01", "(unnamed)01234567"]);
    fireEvent.change(input, { target: { value: "nothing" } });
    expect(screen.getByText("no endpoints")).toBeTruthy();
  });

  it("offers at most 8 entries", () => {
    const many = Array.from({ length: 11 }, (_, i) => ({ id: `e${i}`, name: `n${i}`, slug: "", publicId: `p${i}` }));
    const { input, entries } = picker("", many);
    fireEvent.focus(input);
    expect(entries()).toHaveLength(8);
  });

  it("pressing an entry selects its id, closes the menu and keeps the focus", () => {
    const { input, onChange } = picker("", ENDPOINTS, "pick an endpoint");
    input.focus();
    fireEvent.focus(input);
    const entry = screen.getByRole("option", { name: /github/ });
    const pressed = fireEvent.mouseDown(entry);
    expect(pressed).toBe(false); // default prevented: the focus stays on the input
    expect(onChange).toHaveBeenLastCalledWith("ep-github");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe("github");
    expect(input.getAttribute("placeholder")).toBe("github");
  });

  it("shows the query while open and the selected name while closed", () => {
    const { input } = picker("ep-payments");
    expect(input.value).toBe("payments");
    fireEvent.focus(input);
    expect(input.value).toBe("");
    expect(input.getAttribute("placeholder")).toBe("payments");
  });

  it("an unknown id shows nothing selected but can be cleared", () => {
    const { input, onChange } = picker("ep-gone");
    expect(input.value).toBe("");
    expect(input.getAttribute("placeholder")).toBe("any endpoint");
    const clear = screen.getByTitle("Clear");
    expect(fireEvent.mouseDown(clear)).toBe(false); // does not take the focus
    fireEvent.click(clear);
    expect(onChange).toHaveBeenLastCalledWith("");
    expect(screen.queryByTitle("Clear")).toBeNull();
  });

  it("closes 120 ms after the focus leaves, so a press on an entry lands first", () => {
    vi.useFakeTimers();
    const { input, onChange } = picker();
    fireEvent.focus(input);
    fireEvent.blur(input);
    act(() => vi.advanceTimersByTime(PICKER_CLOSE_DELAY_MS - 1));
    fireEvent.mouseDown(screen.getByRole("option", { name: /payments/ }));
    expect(onChange).toHaveBeenLastCalledWith("ep-payments");

    fireEvent.focus(input);
    fireEvent.blur(input);
    act(() => vi.advanceTimersByTime(PICKER_CLOSE_DELAY_MS - 1));
    expect(screen.getByRole("listbox")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("focusing again within the delay keeps it open", () => {
    vi.useFakeTimers();
    const { input } = picker();
    fireEvent.focus(input);
    fireEvent.blur(input);
    act(() => vi.advanceTimersByTime(50));
    fireEvent.focus(input);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.getByRole("listbox")).toBeTruthy();
  });
});
