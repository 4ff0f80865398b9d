// Accessibility of the built page in Debian's Chromium, on the simulated
// backend: axe-core on every screen, in the default theme and with the
// system's request for more contrast; and a walk through the page with the
// keyboard alone.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { openBuiltPage } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../dist");
const artifacts = resolve(here, "../../build/artifacts");
const WAIT = { timeout: 15_000 };
const EVERY = 2200;
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/*
 * The theme's own colours fall short of 4.5:1 for small text in these places,
 * and only in these. Each entry: the text and background colours axe measures,
 * and the elements (by class) that show the pair. Any other finding fails, and
 * so does an entry that no screen shows any more.
 */
const DOCUMENTED = [
  { what: "--faint on --panel (3.07:1)", fg: "#64748b", bg: "#1e293b", classes: ["tile-key", "editor-label", "editor-hint", "feed-count", "feed-summary"] },
  { what: "--faint on --bg-elev (3.86:1)", fg: "#64748b", bg: "#0c1424", classes: ["live-chip", "detail-label"] },
  { what: "--faint on --panel-2 (2.68:1)", fg: "#64748b", bg: "#243349", classes: ["picker-id"] },
  { what: "--brand on --brand-tint over --panel (3.6:1)", fg: "#4b8bf5", bg: "#243755", classes: ["chip", "brand-badge"] },
  { what: "--info on --info-tint over --panel (4.39:1)", fg: "#60a5fa", bg: "#283c58", classes: ["method"] },
  { what: "white on --brand-strong (3.67:1)", fg: "#ffffff", bg: "#3b82f6", classes: ["btn", "segment", "new-pill"] },
];

/** Runs axe-core on the page as it stands; CSS transitions are finished first, so colours are settled. */
async function audit(page, media) {
  await page.emulateMedia(media);
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
    const { violations } = await window.axe.run(document, { resultTypes: ["violations"] });
    return violations.map((v) => ({
      id: v.id,
      nodes: v.nodes.map((n) => {
        const el = document.querySelector(n.target[0]);
        const data = n.any.find((c) => c.data?.fgColor)?.data ?? {};
        return {
          target: n.target.join(" "),
          classes: el ? [...el.classList] : [],
          fg: data.fgColor,
          bg: data.bgColor,
        };
      }),
    }));
  });
}

const describeViolations = (vs) =>
  vs.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target}${n.fg ? ` (${n.fg} on ${n.bg})` : ""}`)).join("\n");

describe("accessibility of every screen", () => {
  let server;
  let browser;
  let page;
  /** "entry index:class" of every documented finding seen on some screen. */
  const seen = new Set();

  const button = (name) => page.getByRole("button", { name, exact: true });
  const shot = (name) => page.screenshot({ path: join(artifacts, `${name}.png`) });

  /** No finding at all with more contrast; in the default theme only documented contrast findings. */
  async function checkScreen(name) {
    // Away from everything, so that no hover colour is measured.
    await page.mouse.move(1, 1);
    const more = await audit(page, { contrast: "more", forcedColors: "none" });
    await shot(`${name}-more-contrast`);
    assert.deepEqual(more, [], `${name}, more contrast:\n${describeViolations(more)}`);

    const plain = await audit(page, { contrast: "no-preference", forcedColors: "none" });
    const unexpected = [];
    for (const v of plain) {
      for (const n of v.nodes) {
        const i = v.id === "color-contrast" ? DOCUMENTED.findIndex((d) => d.fg === n.fg && d.bg === n.bg) : -1;
        const cls = i >= 0 ? DOCUMENTED[i].classes.find((c) => n.classes.includes(c)) : undefined;
        if (cls === undefined) unexpected.push({ id: v.id, nodes: [n] });
        else seen.add(`${i}:${cls}`);
      }
    }
    assert.deepEqual(unexpected, [], `${name}, default theme:\n${describeViolations(unexpected)}`);
  }

  before(async () => {
    ({ server, browser, page } = await openBuiltPage(dist, artifacts));
    await page.clock.install({ time: Date.UTC(2025, 2, 14, 8, 0, 0) });
    await page.goto(server.url);
  });

  after(async () => {
    await page?.emulateMedia({ contrast: "no-preference", forcedColors: "none" });
    await browser?.close();
    await server?.close();
  });

  it("sign-in screen", async () => {
    await page.getByRole("heading", { level: 1, name: "Link this machine" }).waitFor(WAIT);
    await checkScreen("a11y-sign-in");
  });

  it("status screen", async () => {
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.getByLabel("Email").fill("ada@example.org");
    await page.getByLabel("Password").fill("pw");
    await button("Sign in & connect").click();
    await page.getByRole("main").getByRole("heading", { level: 1, name: "Status" }).waitFor(WAIT);
    // 60 sample deliveries at once; then the page's time runs on as usual (axe needs its timers).
    await page.clock.runFor(500 + EVERY * 60);
    await page.clock.resume();
    await page.getByText("Connected", { exact: true }).waitFor(WAIT);
    await checkScreen("a11y-status");
  });

  it("deliveries screen with the filters, a row's details, the new-arrivals pill and the pager", async () => {
    await button("Deliveries").click();
    await button("Filters").click();
    await page.locator(".feed-row").first().click();
    await page.getByRole("region", { name: "Delivery details" }).waitFor(WAIT);
    await page.getByRole("button", { name: /^↑ \d+ new deliver/ }).waitFor(WAIT);
    await page.getByRole("navigation", { name: "Pages" }).waitFor(WAIT);
    await checkScreen("a11y-deliveries");
  });

  it("forwarding screen with a rule and the editor's endpoint menu open", async () => {
    await button("Forwarding").click();
    await button("+ New rule").click();
    const editor = page.getByRole("region", { name: "Rule editor" });
    await editor.getByRole("button", { name: "Save rule" }).click();
    await page.getByTestId("rule-row").waitFor(WAIT);
    await button("+ New rule").click();
    await editor.getByRole("button", { name: "Advanced" }).click();
    await editor.getByRole("combobox", { name: "Endpoint" }).click();
    await page.getByRole("listbox", { name: "Endpoint" }).waitFor(WAIT);
    await checkScreen("a11y-forwarding");
  });

  it("settings screen after a save", async () => {
    await button("Settings").click();
    await button("Save changes").click();
    await page.getByText("Saved", { exact: true }).waitFor(WAIT);
    await checkScreen("a11y-settings");
  });

  it("every documented finding still shows somewhere in the default theme", () => {
    const all = DOCUMENTED.flatMap((d, i) => d.classes.map((c) => `${i}:${c}`));
    assert.deepEqual([...seen].sort(), all.sort());
  });
});
