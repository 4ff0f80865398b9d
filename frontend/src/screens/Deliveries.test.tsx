import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BackendProvider } from "../backend/context";
import type { Backend, Delivery, EndpointInfo, TunnelStatus } from "../backend/types";
import { defaultFilter } from "../model/filter";
import { INITIAL_SNAPSHOT } from "../model/status";
import { Deliveries } from "./Deliveries";
import { delivery } from "../testing/deliveries";

afterEach(cleanup);

const ENDPOINTS: EndpointInfo[] = [{ id: "ep-payments", name: "payments", slug: "payments", publicId: "wep_pay01" }];
const many = (n: number, over: Partial<Delivery> = {}) => Array.from({ length: n }, () => delivery(over));

function show(deliveries: Delivery[], snapshot: Partial<TunnelStatus> = { connected: true }) {
  const onSaveAsRule = vi.fn();
  const snap = { ...INITIAL_SNAPSHOT, ...snapshot };
  const view = render(<Deliveries deliveries={deliveries} snapshot={snap} endpoints={ENDPOINTS} onSaveAsRule={onSaveAsRule} />);
  const update = (list: Delivery[]) =>
    view.rerender(<Deliveries deliveries={list} snapshot={snap} endpoints={ENDPOINTS} onSaveAsRule={onSaveAsRule} />);
  return { onSaveAsRule, update };
}

const text = (id: string) => screen.getByTestId(id).textContent;
const rows = () => [...document.querySelectorAll(".feed-row")] as HTMLElement[];
const paths = () => [...document.querySelectorAll(".feed-path")].map((p) => p.textContent);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const search = () => screen.getByLabelText("Search") as HTMLInputElement;

describe("deliveries screen", () => {
  it("says when there is nothing yet and when nothing matches", () => {
    const { update } = show([]);
    expect(screen.getByText("No deliveries yet. Trigger a webhook to see it here.")).toBeTruthy();
    update(many(3));
    fireEvent.change(search(), { target: { value: "zzz" } });
    expect(screen.getByText("No deliveries match the filter.")).toBeTruthy();
    expect(text("feed-count")).toBe("0 / 3");
  });

  it("a status-only filter is active: count, dot on Filters, Save as rule with the whole filter", () => {
    const list = [...many(4, { statusCode: 502, failed: true }), ...many(116)];
    const { onSaveAsRule } = show(list);
    expect(text("feed-count")).toBe("120");
    expect(screen.queryByRole("button", { name: "Save as rule" })).toBeNull();
    fireEvent.click(button("Filters"));
    fireEvent.click(within(screen.getByRole("group", { name: "Status" })).getByRole("button", { name: "Failed" }));
    expect(text("feed-count")).toBe("4 / 120");
    expect(button("Filters •").classList.contains("is-marked")).toBe(true);
    expect(button("Save as rule").title).toBe("Create a forward rule from this filter");
    fireEvent.click(button("Save as rule"));
    expect(onSaveAsRule).toHaveBeenCalledWith({ ...defaultFilter(), status: "failed" });

    fireEvent.click(button("Clear filters"));
    expect(text("feed-count")).toBe("120");
    expect(screen.queryByRole("button", { name: "Clear filters" })).toBeNull();
    fireEvent.click(button("Filters"));
    expect(document.querySelector(".filters-panel")).toBeNull();
  });

  it("searches as typed, ignoring case; a regex chip and an invalid pattern", () => {
    show([delivery({ body: "order 1", path: "/a" }), delivery({ path: "/hooks/b" }), delivery({ path: "/x/hooks/a" })]);
    fireEvent.change(search(), { target: { value: "Order" } });
    expect(paths()).toEqual(["/a"]);
    fireEvent.click(screen.getByTitle("Regex"));
    expect(search().placeholder).toBe("regex over path, body, source…");
    fireEvent.change(search(), { target: { value: "^/hooks/(a|b)" } });
    expect(paths()).toEqual(["/hooks/b"]);
    fireEvent.change(search(), { target: { value: "(" } });
    expect(search().classList.contains("is-invalid")).toBe(true);
    expect(screen.getByText("No deliveries match the filter.")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Regex"));
    expect(search().classList.contains("is-invalid")).toBe(false);
    expect(search().placeholder).toBe("search path, body, source, rule…");
  });

  it("draws rows: badges, summary, latency and code", () => {
    show([
      delivery({ method: "PATCH", statusCode: 0, failed: true, durationMs: 30001, body: '{"title":7,"name":"x"}' }),
      delivery({ method: "delete", endpoint: "payments", rule: "to-tunnel", transformed: true, body: '{"type":"invoice.paid"}' }),
      delivery({ method: "GET", statusCode: 404 }),
    ]);
    const [a, b, c] = rows();
    expect(a.querySelector(".method")!.className).toBe("method method-post");
    expect(a.querySelector(".method")!.textContent).toBe("PATCH");
    expect(a.querySelector(".feed-code")!.textContent).toBe("ERR");
    expect(a.querySelector(".feed-code")!.classList.contains("is-bad")).toBe(true);
    expect(a.querySelector(".feed-latency")!.textContent).toBe("30001ms");
    expect(a.querySelector(".feed-summary")!.textContent).toBe('{"title":7,"name":"x"}');
    expect(b.querySelector(".method")!.textContent).toBe("DEL");
    expect(within(b).getByTitle("endpoint").textContent).toBe("payments");
    expect(within(b).getByTitle("rule").textContent).toBe("to-tunnel");
    expect(within(b).getByTitle("transformed").textContent).toBe("⚡");
    expect(b.querySelector(".feed-summary")!.textContent).toBe("invoice.paid");
    expect(b.querySelector(".feed-summary")!.getAttribute("title")).toBe('{"type":"invoice.paid"}');
    expect(b.querySelector(".feed-code")!.classList.contains("is-good")).toBe(true);
    expect(c.querySelector(".feed-code")!.classList.contains("is-bad")).toBe(true);
    expect(c.querySelector(".feed-summary")).toBeNull();
  });

  it("opens one row's details at a time, and closes them again", () => {
    const list = [
      delivery({ statusCode: 0, failed: true, headers: { "X-B": "1", accept: "*/*", "Content-Type": "text/plain" }, body: "raw" }),
      delivery({ body: '{"a":1}' }),
    ];
    show(list);
    fireEvent.click(rows()[0]);
    const detail = screen.getByTestId("delivery-detail");
    const keys = [...detail.querySelectorAll(".detail-key")].map((k) => k.textContent);
    expect(keys).toEqual(["time", "status", "latency", "event id", "Content-Type", "X-B", "accept"]);
    expect(detail.querySelectorAll(".detail-value")[1].textContent).toBe("—");
    expect(detail.querySelector(".payload")!.textContent).toBe("raw");
    expect(text("live-chip")).toBe("Paused");

    fireEvent.keyDown(rows()[1], { key: "Enter" });
    expect(screen.getAllByTestId("delivery-detail")).toHaveLength(1);
    expect(screen.getByTestId("delivery-detail").querySelector(".payload")!.textContent).toBe('{\n  "a": 1\n}');
    fireEvent.click(rows()[1]);
    expect(screen.queryByTestId("delivery-detail")).toBeNull();
    expect(text("live-chip")).toBe("Live");
  });

  it("pages 120 deliveries as 50, 50, 20 and holds the view on later pages", () => {
    const first = many(120);
    const { update } = show(first);
    expect(text("page-text")).toBe("Page 1 / 3");
    expect(button("‹ Prev").disabled).toBe(true);
    fireEvent.click(button("Next ›"));
    expect(rows()).toHaveLength(50);
    expect(paths()[0]).toBe(first[50].path);
    expect(text("live-chip")).toBe("Paused");

    const arrived = [delivery(), ...first];
    update(arrived);
    expect(paths()[0]).toBe(first[50].path);
    expect(button("↑ 1 new delivery")).toBeTruthy();
    expect(text("feed-count")).toBe("121");

    fireEvent.click(button("Next ›"));
    expect(text("page-text")).toBe("Page 3 / 3");
    expect(rows()).toHaveLength(20);
    expect(button("Next ›").disabled).toBe(true);

    fireEvent.click(button("↑ 1 new delivery"));
    expect(text("page-text")).toBe("Page 1 / 3");
    expect(paths()[0]).toBe(arrived[0].path);
    expect(text("live-chip")).toBe("Live");
    expect(screen.queryByRole("button", { name: /new deliver/ })).toBeNull();
  });

  it("no pager with 50 deliveries or fewer", () => {
    show(many(50));
    expect(screen.queryByTestId("page-text")).toBeNull();
  });

  it("Pause holds the rows and counts arrivals; Resume lets them in", () => {
    const first = many(3);
    const { update } = show(first);
    fireEvent.click(button("Pause"));
    expect(button("Resume").classList.contains("btn-primary")).toBe(true);
    update([delivery(), delivery(), ...first]);
    expect(rows()).toHaveLength(3);
    expect(button("↑ 2 new deliveries")).toBeTruthy();
    fireEvent.click(button("Resume"));
    expect(rows()).toHaveLength(5);
    expect(text("live-chip")).toBe("Live");
  });

  it("a row left open through a filter change keeps the view held until the pill", () => {
    const first = [delivery({ path: "/keep" }), delivery({ path: "/other" })];
    const { update } = show(first);
    fireEvent.click(rows()[1]);
    fireEvent.change(search(), { target: { value: "keep" } });
    expect(paths()).toEqual(["/keep"]);
    expect(text("live-chip")).toBe("Paused");
    update([delivery({ path: "/keep2" }), ...first]);
    expect(paths()).toEqual(["/keep"]);
    fireEvent.click(button("↑ 1 new delivery"));
    expect(paths()).toEqual(["/keep2", "/keep"]);
    expect(text("live-chip")).toBe("Live");
  });

  it("the live chip says Offline while not connected", () => {
    show(many(1), { connected: false });
    expect(text("live-chip")).toBe("Offline");
    expect(document.querySelector(".live-chip .dot-bad")).not.toBeNull();
  });

  it("filters by endpoint with the picker in the filters panel", () => {
    show([delivery({ endpointId: "EP-PAYMENTS", endpoint: "payments" }), delivery()]);
    fireEvent.click(button("Filters"));
    const input = screen.getByRole("combobox", { name: "Endpoint" });
    fireEvent.focus(input);
    fireEvent.mouseDown(screen.getByRole("option", { name: /payments/ }));
    expect(text("feed-count")).toBe("1 / 2");
  });
});

describe("the local answer, replay and copy as cURL", () => {
  const answered = () =>
    delivery({
      body: '{"a":1}',
      response: {
        status: 201,
        headers: { "X-Req": "7", "Content-Type": "application/json" },
        body: '{"ok":true}',
        bodyTruncated: true,
        error: "",
      },
    });

  function showWith(list: Delivery[], backend: Partial<Backend>) {
    const snap = { ...INITIAL_SNAPSHOT, connected: true };
    render(
      <BackendProvider backend={backend as Backend}>
        <Deliveries deliveries={list} snapshot={snap} endpoints={ENDPOINTS} onSaveAsRule={() => {}} />
      </BackendProvider>,
    );
    fireEvent.click(rows()[0]);
    return screen.getByTestId("delivery-detail");
  }

  it("shows the request and the response side by side, each body pretty", () => {
    const detail = showWith([answered()], {});
    const [request, response] = within(detail).getAllByRole("region");
    expect(request.getAttribute("aria-label")).toBe("Request");
    expect(request.querySelector(".payload")!.textContent).toBe('{\n  "a": 1\n}');
    const keys = [...response.querySelectorAll(".detail-key")].map((k) => k.textContent);
    const values = [...response.querySelectorAll(".detail-value")].map((k) => k.textContent);
    expect(keys).toEqual(["status", "body", "Content-Type", "X-Req"]);
    expect(values).toEqual(["201", "first 65,536 bytes kept", "application/json", "7"]);
    expect(response.querySelector(".payload")!.textContent).toBe('{\n  "ok": true\n}');
  });

  it("shows a failure as the answer, and says when none is recorded", () => {
    const failed = delivery({
      failed: true, statusCode: 0,
      response: { status: 0, headers: {}, body: "", bodyTruncated: false, error: "connection refused" },
    });
    let detail = showWith([failed], {});
    expect(within(screen.getByTestId("delivery-response")).getByText("— · connection refused")).toBeTruthy();
    cleanup();
    detail = showWith([delivery()], {});
    expect(within(detail).getByText("No answer recorded.")).toBeTruthy();
    // Without a backend (a screen shown alone) there are no actions.
    cleanup();
    render(<Deliveries deliveries={[delivery()]} snapshot={INITIAL_SNAPSHOT} endpoints={[]} onSaveAsRule={() => {}} />);
    fireEvent.click(rows()[0]);
    expect(screen.queryByRole("button", { name: "Replay" })).toBeNull();
  });

  it("switches between request and response with the tabs", () => {
    const detail = showWith([answered()], {});
    const [request, response] = within(detail).getAllByRole("region");
    expect(request.className).toContain("is-current");
    expect(response.className).not.toContain("is-current");
    fireEvent.click(within(detail).getByRole("tab", { name: "Response" }));
    expect(request.className).not.toContain("is-current");
    expect(response.className).toContain("is-current");
    expect(within(detail).getByRole("tab", { name: "Response" }).getAttribute("aria-selected")).toBe("true");
  });

  it("replays through the backend and shows the new status or the error", async () => {
    const d = answered();
    const ReplayDelivery = vi
      .fn()
      .mockResolvedValueOnce({ ...d, id: "r1-1", statusCode: 503, replayOf: d.id })
      .mockRejectedValueOnce(new Error(`no delivery "${d.id}" in the history`));
    const detail = showWith([d], { ReplayDelivery });
    fireEvent.click(within(detail).getByRole("button", { name: "Replay" }));
    expect(ReplayDelivery).toHaveBeenCalledWith(d.id);
    const note = await within(detail).findByText("Replayed — 503");
    expect(note.className).toContain("is-bad");
    fireEvent.click(within(detail).getByRole("button", { name: "Replay" }));
    expect(await within(detail).findByText(`no delivery "${d.id}" in the history`)).toBeTruthy();
  });

  it("puts the backend's curl command on the clipboard", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const d = answered();
    const CurlCommand = vi.fn().mockResolvedValue("curl 'http://localhost:3000/'\n");
    const detail = showWith([d], { CurlCommand });
    fireEvent.click(within(detail).getByRole("button", { name: "Copy as cURL" }));
    expect(await within(detail).findByText("Copied as cURL")).toBeTruthy();
    expect(CurlCommand).toHaveBeenCalledWith(d.id);
    expect(writeText).toHaveBeenCalledWith("curl 'http://localhost:3000/'\n");
  });

  it("marks a replay in its row", () => {
    show([delivery({ replayOf: "evt_1-1" })]);
    expect(screen.getByTitle("replay of evt_1-1").textContent).toBe("replay");
  });
});

describe("signatures and secret headers", () => {
  const secretive = () =>
    delivery({
      endpointId: "ep-payments",
      signature: "timestamp too old",
      headers: {
        Authorization: "Bearer tok_live",
        "Stripe-Signature": "t=1,v1=abc",
        "X-Api-Key": "k_123",
        "Content-Type": "application/json",
      },
      response: { status: 200, headers: { "Set-Cookie": "sid=42", "X-Req": "7" }, body: "", bodyTruncated: false, error: "" },
    });
  const valueOf = (region: HTMLElement, key: string) =>
    [...region.querySelectorAll(".detail-line")].find((l) => l.querySelector(".detail-key")!.textContent === key)!
      .querySelector(".detail-value")!.textContent;

  function open(d: Delivery, backend: Partial<Backend>, showSecrets = false, signatureHeaders: string[] = []) {
    render(
      <BackendProvider backend={backend as Backend}>
        <Deliveries
          deliveries={[d]}
          snapshot={{ ...INITIAL_SNAPSHOT, connected: true }}
          endpoints={ENDPOINTS}
          onSaveAsRule={() => {}}
          showSecrets={showSecrets}
          signatureHeaders={signatureHeaders}
        />
      </BackendProvider>,
    );
    fireEvent.click(rows()[0]);
    return screen.getByTestId("delivery-detail");
  }

  it("masks secret headers until revealed in this view, and copies cURL the same way", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const CurlCommand = vi.fn().mockResolvedValue("masked\n");
    const RevealedCurlCommand = vi.fn().mockResolvedValue("whole\n");
    const detail = open(secretive(), { CurlCommand, RevealedCurlCommand });
    const request = within(detail).getByRole("region", { name: "Request" });
    const response = screen.getByTestId("delivery-response");
    for (const key of ["Authorization", "Stripe-Signature", "X-Api-Key"]) expect(valueOf(request, key)).toBe("••••••••");
    expect(valueOf(request, "Content-Type")).toBe("application/json");
    expect(valueOf(response, "Set-Cookie")).toBe("••••••••");
    expect(detail.textContent).not.toContain("tok_live");
    fireEvent.click(within(detail).getByRole("button", { name: "Copy as cURL" }));
    await within(detail).findByText("Copied as cURL");
    expect(writeText).toHaveBeenLastCalledWith("masked\n");

    const toggle = within(detail).getByRole("button", { name: "Reveal secrets" });
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(toggle);
    expect(valueOf(request, "Authorization")).toBe("Bearer tok_live");
    expect(valueOf(response, "Set-Cookie")).toBe("sid=42");
    expect(within(detail).getByRole("button", { name: "Hide secrets" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(within(detail).getByRole("button", { name: "Copy as cURL" }));
    await vi.waitFor(() => expect(writeText).toHaveBeenLastCalledWith("whole\n"));
    expect(RevealedCurlCommand).toHaveBeenCalledTimes(1);
    expect(CurlCommand).toHaveBeenCalledTimes(1);
  });

  it("the settings' switch shows them from the start", () => {
    const detail = open(secretive(), {}, true);
    expect(valueOf(within(detail).getByRole("region", { name: "Request" }), "Authorization")).toBe("Bearer tok_live");
  });

  it("a signing setup's own signature header is masked whatever its name", () => {
    const d = delivery({ headers: { "X-Shop-Hmac": "abc123", "X-Shop-Topic": "orders/create" } });
    const detail = open(d, {}, false, ["x-shop-hmac"]);
    const request = within(detail).getByRole("region", { name: "Request" });
    expect(valueOf(request, "X-Shop-Hmac")).toBe("••••••••");
    expect(valueOf(request, "X-Shop-Topic")).toBe("orders/create");
  });

  // Copy as cURL, the HAR export and the test case of one delivery's details
  // all go as the view shows its secrets: masked unless revealed there, the
  // settings' switch deciding what the view starts with.
  it.each([
    { showSecrets: false, toggled: false, reveal: false },
    { showSecrets: false, toggled: true, reveal: true },
    { showSecrets: true, toggled: false, reveal: true },
    { showSecrets: true, toggled: true, reveal: false },
  ])("each output of the details: switch $showSecrets, toggled $toggled → revealed $reveal", async ({ showSecrets, toggled, reveal }) => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: vi.fn().mockResolvedValue(undefined) }, configurable: true });
    const backend = {
      CurlCommand: vi.fn().mockResolvedValue("masked\n"),
      RevealedCurlCommand: vi.fn().mockResolvedValue("whole\n"),
      ExportHar: vi.fn().mockResolvedValue("{}"),
      SaveFileAs: vi.fn().mockResolvedValue("/tmp/x.har"),
      TestCaseFile: vi.fn().mockResolvedValue({ name: "case.json", text: "{}" }),
      SaveTestCases: vi.fn().mockResolvedValue(["/tmp/cases/case.json"]),
      ChooseFolder: vi.fn().mockResolvedValue("/tmp/cases"),
    };
    const d = secretive();
    const detail = open(d, backend, showSecrets);
    if (toggled) fireEvent.click(within(detail).getByRole("button", { name: showSecrets ? "Hide secrets" : "Reveal secrets" }));

    fireEvent.click(within(detail).getByRole("button", { name: "Copy as cURL" }));
    await within(detail).findByText("Copied as cURL");
    expect(reveal ? backend.RevealedCurlCommand : backend.CurlCommand).toHaveBeenCalledWith(d.id);
    expect(reveal ? backend.CurlCommand : backend.RevealedCurlCommand).not.toHaveBeenCalled();

    fireEvent.click(within(detail).getByRole("button", { name: "Export HAR" }));
    await within(detail).findByText("Saved to /tmp/x.har");
    expect(backend.ExportHar).toHaveBeenCalledWith({}, [d.id], reveal);

    fireEvent.click(within(detail).getByRole("button", { name: "Save as test case" }));
    expect(within(detail).queryByText(/^Secret headers are saved masked/) === null).toBe(reveal);
    fireEvent.click(within(detail).getByRole("button", { name: "Save test case…" }));
    await within(detail).findByText("Saved test case to /tmp/cases/case.json");
    expect(backend.TestCaseFile).toHaveBeenCalledWith([d.id], false, [], reveal);
    expect(backend.SaveTestCases).toHaveBeenCalledWith([d.id], "/tmp/cases", false, [], reveal);
  });

  it("the toolbar's HAR export follows the settings' switch", async () => {
    for (const showSecrets of [false, true]) {
      const ExportHar = vi.fn().mockResolvedValue("{}");
      render(
        <BackendProvider backend={{ ExportHar, SaveFileAs: vi.fn().mockResolvedValue("/tmp/all.har") } as unknown as Backend}>
          <Deliveries
            deliveries={[secretive()]}
            snapshot={{ ...INITIAL_SNAPSHOT, connected: true }}
            endpoints={ENDPOINTS}
            onSaveAsRule={() => {}}
            showSecrets={showSecrets}
          />
        </BackendProvider>,
      );
      fireEvent.click(button("Export HAR"));
      await screen.findByText("Saved to /tmp/all.har");
      expect(ExportHar).toHaveBeenCalledWith(defaultFilter(), [], showSecrets);
      cleanup();
    }
  });

  it("shows the signature verdict and re-signs a replay", async () => {
    const d = secretive();
    const ReplayResigned = vi.fn().mockResolvedValue({ ...d, id: "r2-1", statusCode: 200, replayOf: d.id, resigned: true });
    const detail = open(d, { ReplayResigned });
    const tag = document.querySelector('.feed-row [title="signature"]')!;
    expect(tag.textContent).toBe("timestamp too old");
    expect(tag.className).toContain("tag-warn");
    expect(valueOf(within(detail).getByRole("region", { name: "Request" }), "signature")).toBe("timestamp too old");
    fireEvent.click(within(detail).getByRole("button", { name: "Re-sign and replay" }));
    expect(ReplayResigned).toHaveBeenCalledWith(d.id);
    expect(await within(detail).findByText("Replayed — 200")).toBeTruthy();
    cleanup();
    // Without a signing setup there is no verdict and nothing to re-sign.
    const plain = open(delivery(), {});
    expect(within(plain).queryByRole("button", { name: "Re-sign and replay" })).toBeNull();
    expect(document.querySelector('[title="signature"]')).toBeNull();
  });
});

describe("edit and replay", () => {
  function openEditor(d: Delivery, backend: Partial<Backend>) {
    render(
      <BackendProvider backend={backend as Backend}>
        <Deliveries deliveries={[d]} snapshot={{ ...INITIAL_SNAPSHOT, connected: true }} endpoints={ENDPOINTS} onSaveAsRule={() => {}} />
      </BackendProvider>,
    );
    fireEvent.click(rows()[0]);
    fireEvent.click(screen.getByRole("button", { name: "Edit and replay" }));
    return screen.getByTestId("replay-editor");
  }
  const field = (editor: HTMLElement, label: string) => within(editor).getByLabelText(label) as HTMLInputElement;

  it("opens the request pretty, checks JSON as typed, and sends the edit", async () => {
    const d = delivery({
      body: '{"order":7}',
      signature: "signature valid",
      headers: { "Content-Type": "application/json", Authorization: "Bearer tok" },
    });
    const ReplayEdited = vi.fn().mockResolvedValue({ ...d, id: "r3-1", statusCode: 202, replayOf: d.id, edited: true });
    const editor = openEditor(d, { ReplayEdited });
    expect(field(editor, "Body").value).toBe('{\n  "order": 7\n}');
    expect(field(editor, "Headers").value).toBe("Authorization: ••••••••\nContent-Type: application/json");

    fireEvent.change(field(editor, "Body"), { target: { value: '{\n  "order": 8,\n}' } });
    expect(within(editor).getByTestId("json-error").textContent).toMatch(/^JSON error at line 3, column 1: /);
    expect(field(editor, "Body").getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(field(editor, "Body"), { target: { value: '{"order":8}' } });
    expect(within(editor).queryByTestId("json-error")).toBeNull();
    fireEvent.click(within(editor).getByRole("button", { name: "Format JSON" }));
    expect(field(editor, "Body").value).toBe('{\n  "order": 8\n}');

    fireEvent.change(field(editor, "Method"), { target: { value: "PUT" } });
    fireEvent.change(field(editor, "Path"), { target: { value: "/hooks/8" } });
    fireEvent.change(field(editor, "Headers"), {
      target: { value: "Authorization: ••••••••\nContent-Type: application/json\nX-Try: 2" },
    });
    fireEvent.click(within(editor).getByLabelText("Re-sign"));
    fireEvent.click(within(editor).getByRole("button", { name: "Send" }));
    expect(ReplayEdited).toHaveBeenCalledWith(d.id, {
      method: "PUT",
      path: "/hooks/8",
      headers: { Authorization: "Bearer tok", "Content-Type": "application/json", "X-Try": "2" },
      body: '{\n  "order": 8\n}',
      resign: true,
    });
    expect(await screen.findByText("Replayed — 202")).toBeTruthy();
    expect(screen.queryByTestId("replay-editor")).toBeNull();
  });

  it("refuses header lines it cannot read, shows the backend's refusal, and cancels", async () => {
    const ReplayEdited = vi.fn().mockRejectedValue(new Error('replay x: invalid method "GE T"'));
    const editor = openEditor(delivery({ body: "a=1" }), { ReplayEdited });
    expect(within(editor).queryByRole("button", { name: "Format JSON" })).toBeNull();
    expect(within(editor).queryByLabelText("Re-sign")).toBeNull();
    fireEvent.change(field(editor, "Headers"), { target: { value: "no colon" } });
    expect(within(editor).getByText('line 1: expected "Name: value"')).toBeTruthy();
    expect((within(editor).getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field(editor, "Headers"), { target: { value: "" } });
    fireEvent.click(within(editor).getByRole("button", { name: "Send" }));
    expect(await within(editor).findByText('replay x: invalid method "GE T"')).toBeTruthy();
    fireEvent.click(within(editor).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByTestId("replay-editor")).toBeNull();
    expect(screen.getByRole("button", { name: "Edit and replay" })).toBeTruthy();
  });
});
