import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { BackendProvider } from "../backend/context";
import { SIM_ENDPOINTS, createSimulatedBackend } from "../backend/simulated";
import type { DesktopConfig, Matcher } from "../backend/types";
import { defaultFilter } from "../model/filter";
import { useSettingsRecord } from "../model/useSettingsRecord";
import { flush } from "../testing/flush";
import { manualClock } from "../testing/manualClock";
import { Forwarding } from "./Forwarding";

afterEach(cleanup);

const settle = () => act(async () => void (await flush()));

/** The screen with two rules, over the simulated backend; saves reach the screen as the root would hand them. */
async function show(prefill: Matcher | null = null) {
  const backend = createSimulatedBackend(manualClock());
  const rules = ["alpha", "beta"].map((id) => ({ id, name: id, matcher: {}, forwardTo: "localhost:4000", enabled: true }));
  await backend.SetConfig({ localRules: rules } as DesktopConfig);
  const start = await backend.GetConfig();
  function Host() {
    const record = useSettingsRecord(backend, start);
    const [pre, setPre] = useState(prefill);
    return (
      <BackendProvider backend={backend}>
        <Forwarding
          settings={record.settings!}
          endpoints={SIM_ENDPOINTS}
          prefill={pre}
          onPrefillConsumed={() => setPre(null)}
          saveRules={record.saveRules}
          saving={record.savingRules}
        />
      </BackendProvider>
    );
  }
  render(<Host />);
  await settle();
}

const editor = () => screen.queryByRole("region", { name: "Rule editor" });
const rowOf = (name: string) => screen.getAllByTestId("rule-row").find((r) => r.querySelector(".rows-title")?.textContent === name)!;
const editButton = (name: string) => within(rowOf(name)).getByRole("button", { name: "Edit", description: name });
const newRuleButton = () => screen.getByRole("button", { name: "+ New rule" });
const nameInput = () => within(editor()!).getByLabelText("Name") as HTMLInputElement;

describe("forwarding screen from the keyboard", () => {
  it("opening the editor puts the focus on the name; Escape cancels and gives it back to the opener", async () => {
    await show();
    const edit = editButton("beta");
    edit.focus();
    fireEvent.click(edit);
    expect(document.activeElement).toBe(nameInput());
    expect(nameInput().value).toBe("beta");
    fireEvent.change(nameInput(), { target: { value: "changed" } });
    fireEvent.keyDown(nameInput(), { key: "Escape" });
    expect(editor()).toBeNull();
    expect(document.activeElement).toBe(edit);
    expect(rowOf("beta")).toBeTruthy();
  });

  it("editing another rule moves the focus to the name again", async () => {
    await show();
    fireEvent.click(editButton("alpha"));
    screen.getByRole("button", { name: "Cancel" }).focus();
    fireEvent.click(editButton("beta"));
    expect(nameInput().value).toBe("beta");
    expect(document.activeElement).toBe(nameInput());
  });

  it("after saving a new rule the focus returns to + New rule", async () => {
    await show();
    newRuleButton().focus();
    fireEvent.click(newRuleButton());
    fireEvent.change(nameInput(), { target: { value: "gamma" } });
    fireEvent.click(within(editor()!).getByRole("button", { name: "Save rule" }));
    await settle();
    expect(editor()).toBeNull();
    expect(screen.getAllByTestId("rule-row")).toHaveLength(3);
    expect(document.activeElement).toBe(newRuleButton());
  });

  it("a prefilled editor takes the focus; Escape in an open endpoint menu closes only the menu", async () => {
    await show({ ...defaultFilter(), text: "invoice" });
    expect(document.activeElement).toBe(nameInput());
    const picker = within(editor()!).getByRole("combobox", { name: "Endpoint" });
    picker.focus();
    fireEvent.focus(picker);
    fireEvent.keyDown(picker, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(editor()).not.toBeNull();
    fireEvent.keyDown(picker, { key: "Escape" });
    expect(editor()).toBeNull();
    expect(document.activeElement).toBe(newRuleButton());
  });

  it("deleting from the keyboard moves the focus to the rule now in that place, then to + New rule", async () => {
    await show();
    const del = (name: string) => within(rowOf(name)).getByRole("button", { name: "Delete" });
    del("alpha").focus();
    fireEvent.click(del("alpha"));
    await settle();
    expect(screen.getAllByTestId("rule-row")).toHaveLength(1);
    expect(document.activeElement).toBe(within(rowOf("beta")).getByRole("button", { name: "Enable beta" }));
    del("beta").focus();
    fireEvent.click(del("beta"));
    await settle();
    expect(screen.queryAllByTestId("rule-row")).toHaveLength(0);
    expect(document.activeElement).toBe(newRuleButton());
  });

  it("Edit and Delete are described by their rule's name", async () => {
    await show();
    const row = within(rowOf("alpha"));
    expect(row.getByRole("button", { name: "Edit", description: "alpha" })).toBeTruthy();
    expect(row.getByRole("button", { name: "Delete", description: "alpha" })).toBeTruthy();
  });
});
