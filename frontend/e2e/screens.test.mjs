// The deliveries, forwarding and settings screens in Debian's Chromium, on the
// simulated backend. The page's clock is Playwright's, so 120 sample
// deliveries (one every 2.2 s) arrive in moments.
import assert from "node:assert/strict";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { openBuiltPage } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../dist");
const artifacts = resolve(here, "../../build/artifacts");
const WAIT = { timeout: 15_000 };
const EVERY = 2200;
const START = Date.UTC(2025, 2, 14, 8, 0, 0);

describe("data screens on the simulated backend", () => {
  let server;
  let browser;
  let page;

  // Transitions are finished first, so each picture shows the settled screen.
  const shot = (name) => page.screenshot({ path: join(artifacts, `${name}.png`), animations: "disabled" });
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
  const textOf = (id) => byTestId(id).textContent();
  const rows = () => page.locator(".feed-row");
  const ruleRows = () => page.locator('[data-testid="rule-row"]');
  const button = (name) => page.getByRole("button", { name, exact: true });
  /** Moves the page's time on, firing its timers. */
  const run = (ms) => page.clock.runFor(ms);
  async function waitFor(fn, arg) {
    await page.waitForFunction(fn, arg, WAIT);
  }
  const waitText = (id, text) =>
    waitFor(([id, text]) => document.querySelector(`[data-testid="${id}"]`)?.textContent === text, [id, text]);

  before(async () => {
    ({ server, browser, page } = await openBuiltPage(dist, artifacts));
    await page.clock.install({ time: START });
    await page.goto(server.url);
    await page.getByRole("heading", { name: "Link this machine" }).waitFor(WAIT);
    await page.clock.pauseAt(START + 5_000);
    await page.getByLabel("Email").fill("ada@example.org");
    await page.getByLabel("Password").fill("pw");
    await button("Sign in & connect").click();
    await page.getByRole("navigation").waitFor(WAIT);
    await run(500);
    await waitText("tunnel-state", "Connected");
    await run(EVERY * 120);
    await waitText("delivered", "96"); // every fifth sample fails
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it("pages through 120 deliveries and holds the view on later pages", async () => {
    await button("Deliveries").click();
    await waitText("feed-count", "120");
    assert.equal(await textOf("live-chip"), "Live");
    assert.equal(await textOf("page-text"), "Page 1 / 3");
    assert.equal(await rows().count(), 50);
    assert.ok(await button("‹ Prev").isDisabled());
    await shot("deliveries");

    const firstOf = () => rows().first().locator(".feed-path-block").textContent();
    await button("Next ›").click();
    await waitText("page-text", "Page 2 / 3");
    assert.equal(await textOf("live-chip"), "Paused");
    const pageTwoTop = await firstOf();

    await run(EVERY); // one more delivery arrives while held
    await page.getByRole("button", { name: "↑ 1 new delivery" }).waitFor(WAIT);
    assert.equal(await firstOf(), pageTwoTop);
    assert.equal(await textOf("feed-count"), "121");
    await shot("deliveries-held");

    await button("Next ›").click();
    await waitText("page-text", "Page 3 / 3");
    assert.equal(await rows().count(), 20);
    assert.ok(await button("Next ›").isDisabled());

    await page.getByRole("button", { name: "↑ 1 new delivery" }).click();
    await waitText("page-text", "Page 1 / 3");
    assert.equal(await textOf("live-chip"), "Live");
    assert.equal(await rows().count(), 50);
  });

  it("filters the live feed by text, regex, status and endpoint", async () => {
    // 121 samples: templates 1..5 in turn, so 25 of the first and 24 of each other.
    const search = page.getByLabel("Search");
    await search.fill("finsterwolde");
    await waitText("feed-count", "24 / 121");
    assert.equal(await button("Filters •").count(), 1);
    assert.equal(await rows().first().locator(".feed-summary").textContent(), "Finsterwolde");

    await button("Regex").click();
    await search.fill("(");
    await waitText("feed-count", "0 / 121");
    assert.equal(await search.getAttribute("aria-invalid"), "true");
    await waitFor(() => getComputedStyle(document.querySelector(".search-group input")).borderColor === "rgb(248, 113, 113)");
    await page.getByText("No deliveries match the filter.").waitFor(WAIT);

    await search.fill("^\\{\"type\":\"(log|new)\"");
    await waitText("feed-count", "48 / 121");

    await button("Filters •").click();
    await page.getByRole("group", { name: "Status" }).getByRole("button", { name: "Failed" }).click();
    await waitText("feed-count", "24 / 121");
    assert.ok(await rows().first().locator(".feed-code.is-bad").isVisible());

    const searchIn = page.getByRole("group", { name: "Search in" });
    await searchIn.getByRole("button", { name: "body" }).click();
    await waitText("feed-count", "0 / 121"); // the pattern only ever matched bodies

    await button("Clear filters").click();
    await waitText("feed-count", "121");
    const picker = page.getByRole("combobox", { name: "Endpoint" });
    await picker.click();
    assert.equal(await page.getByRole("option").count(), 3);
    await picker.fill("GIT");
    assert.deepEqual(await page.getByRole("option").allTextContents(), ["githubwep_gh002"]);
    await shot("deliveries-filters");
    await page.getByRole("option", { name: /github/ }).click();
    await waitText("feed-count", "24 / 121");
    assert.equal(await picker.inputValue(), "github");

    await button("Clear").click();
    await waitText("feed-count", "121");
    await button("Filters").click();
    assert.equal(await page.locator(".filters-panel").count(), 0);
  });

  it("opens a row's details", async () => {
    await page.getByLabel("Search").fill("");
    await rows().first().click();
    const detail = byTestId("delivery-detail");
    await detail.waitFor(WAIT);
    assert.equal(await textOf("live-chip"), "Paused");
    const request = detail.getByRole("region", { name: "Request" });
    const keys = await request.locator(".detail-key").allTextContents();
    assert.deepEqual(keys, ["time", "status", "latency", "endpoint", "rule", "transformed", "event id", "Content-Type"]);
    const payload = await request.locator(".payload").textContent();
    assert.match(payload, /^\{\n {2}"type": "/);
    const response = detail.getByRole("region", { name: "Response" });
    assert.deepEqual(await response.locator(".detail-key").allTextContents(), ["status", "Content-Type"]);
    assert.match(await response.locator(".payload").textContent(), /^\{\n {2}"ok": (true|false)\n\}$/);
    await shot("deliveries-detail");
    await rows().first().click();
    assert.equal(await detail.count(), 0);
    assert.equal(await textOf("live-chip"), "Live");
  });

  it("saves the filter as a rule through a prefilled editor", async () => {
    await page.getByLabel("Search").fill("invoice");
    await button("Save as rule").click();
    const editor = page.getByRole("region", { name: "Rule editor" });
    await editor.waitFor(WAIT);
    assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), "Forwarding rules");
    assert.equal(await editor.getByRole("button", { name: "Advanced" }).getAttribute("aria-pressed"), "true");
    assert.equal(await editor.getByLabel("Search text").inputValue(), "invoice");
    assert.equal(await editor.getByLabel("Forward to").inputValue(), "localhost:3000");
    await editor.getByLabel("Name").fill("Invoices");
    await editor.getByLabel("Forward to").fill("localhost:4000");
    await shot("forwarding-editor");
    await editor.getByRole("button", { name: "Save rule" }).click();
    await editor.waitFor({ state: "detached", ...WAIT });
    assert.equal(await ruleRows().count(), 1);
    assert.equal(await ruleRows().first().locator(".rule-line").textContent(), "text “invoice” → localhost:4000");
  });

  it("makes a rule from nothing with the endpoint picker", async () => {
    await button("+ New rule").click();
    const editor = page.getByRole("region", { name: "Rule editor" });
    assert.equal(await editor.getByRole("button", { name: "Simple" }).getAttribute("aria-pressed"), "true");
    const picker = editor.getByRole("combobox", { name: "Endpoint" });
    assert.equal(await picker.getAttribute("placeholder"), "pick an endpoint");
    await picker.click();
    await page.getByRole("option", { name: /payments/ }).waitFor(WAIT);
    await shot("forwarding-picker");
    await page.getByRole("option", { name: /payments/ }).click();
    assert.equal(await page.getByRole("listbox").count(), 0);
    await editor.getByRole("button", { name: "Save rule" }).click();
    await editor.waitFor({ state: "detached", ...WAIT });
    assert.deepEqual(await page.locator(".rows-title").allTextContents(), ["Invoices", "Untitled rule"]);
    assert.equal(await ruleRows().nth(1).locator(".rule-line").textContent(), "endpoint = payments → localhost:3000");
    await shot("forwarding");
  });

  it("keeps both of two quick switches, then deletes a rule", async () => {
    const switches = page.getByRole("button", { name: /^Enable / });
    assert.deepEqual(await switches.evaluateAll((els) => els.map((e) => e.getAttribute("aria-pressed"))), ["true", "true"]);
    // Both clicks land in one task, before the first save has answered.
    await switches.evaluateAll((els) => els.forEach((e) => e.click()));
    await waitFor(() =>
      [...document.querySelectorAll('[data-testid="rule-row"] .switch')].every((e) => e.getAttribute("aria-pressed") === "false"),
    );
    await switches.first().click();
    await waitFor(() => document.querySelector('[data-testid="rule-row"] .switch')?.getAttribute("aria-pressed") === "true");

    await ruleRows().first().getByRole("button", { name: "Delete" }).click();
    await waitFor(() => document.querySelectorAll('[data-testid="rule-row"]').length === 1);
    assert.deepEqual(await page.locator(".rows-title").allTextContents(), ["Untitled rule"]);
    assert.equal(await switches.first().getAttribute("aria-pressed"), "false");
  });

  it("edits and saves the settings, keeping the rules", async () => {
    await button("Settings").click();
    const target = page.getByLabel("Forward to");
    assert.equal(await target.inputValue(), "localhost:3000");
    await target.fill("");
    assert.equal(await target.inputValue(), "localhost:0");
    await target.fill("127.0.0.1:8080/x");
    assert.equal(await target.inputValue(), "127.0.0.1:8080");
    await page.getByLabel("Endpoints").fill("payments,github");
    await button("Launch at login").click();
    await shot("settings");
    await button("Save changes").click();
    await page.getByText("Saved", { exact: true }).waitFor(WAIT);
    await shot("settings-saved");

    await button("Forwarding").click();
    await page.getByText("No rules yet").waitFor({ state: "detached", timeout: 1000 }).catch(() => {});
    assert.equal(await ruleRows().count(), 1);
    assert.match(await page.locator(".screen-subtitle").textContent(), /\(127\.0\.0\.1:8080\) is used\.$/);

    await button("Status").click();
    await run(1000); // the one-second refresh
    await waitText("route-line", "api.quillfen.io→http://127.0.0.1:8080");
  });

  it("signs out from the settings screen", async () => {
    await button("Settings").click();
    assert.equal(await button("Launch at login").getAttribute("aria-pressed"), "false");
    await button("Sign out").click();
    await page.getByRole("heading", { name: "Link this machine" }).waitFor(WAIT);
  });
});
