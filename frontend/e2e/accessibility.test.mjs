// Accessibility of the built page in Debian's Chromium, on the simulated
// backend: axe-core on every screen, in the default theme and with the
// system's request for more contrast; and a walk through the page with the
// keyboard alone, selecting and comparing deliveries on the way.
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

/** The theme's tokens that have a variant with more contrast, at their default values. */
const DEFAULT_TOKENS = {
  "--border": "rgba(51, 65, 85, 0.55)",
  "--border-strong": "rgba(71, 85, 105, 0.75)",
  "--text": "#dbe4f0",
  "--dim": "#94a3b8",
  "--faint": "#64748b",
  "--brand": "#4b8bf5",
  "--brand-strong": "#3b82f6",
  "--brand-strong-hover": "#2f76ef",
  "--brand-ring": "rgba(75, 139, 245, 0.35)",
  "--good": "#34d399",
  "--bad": "#f87171",
  "--warn": "#fb923c",
  "--info": "#60a5fa",
};

/** WCAG contrast ratio of two opaque colours written as "rgb(r, g, b)". */
function contrast(a, b) {
  const lum = (css) => {
    const m = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(css);
    assert.ok(m, `not an opaque colour: ${css}`);
    const [r, g, b] = m.slice(1).map((v) => Number(v) / 255);
    const lin = (v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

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

  it("deliveries screen with two deliveries selected, the test case form and their comparison", async () => {
    const boxes = page.locator(".feed-select");
    await boxes.nth(0).check();
    await boxes.nth(1).check();
    const bar = page.getByRole("region", { name: "Selected deliveries" });
    await bar.getByRole("button", { name: "Save as test cases" }).click();
    await bar.getByRole("button", { name: "Compare", exact: true }).click();
    await page.getByTestId("comparison").waitFor(WAIT);
    await page.getByLabel("Only differences").uncheck();
    await checkScreen("a11y-deliveries-compare");
    await button("Close comparison").click();
    await bar.getByRole("button", { name: "Clear selection" }).click();
  });

  it("activity screen with the tunnel's messages, after the count of new errors on its entry", async () => {
    // The simulated tunnel's own messages came with the sample deliveries:
    // two of them errors (a rejected signature, a server error).
    const count = page.getByTestId("nav-count-activity");
    assert.equal(await count.textContent(), "2");
    await button("Activity").click();
    await page.getByRole("table", { name: "Tunnel messages, newest first" }).waitFor(WAIT);
    await page.locator(".activity-row.is-security").waitFor(WAIT);
    await page.locator(".activity-row.is-error").waitFor(WAIT);
    assert.equal(await count.count(), 0);
    await checkScreen("a11y-activity");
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

  it("more contrast and high-contrast themes take one set of variants, 4.5:1 on every surface; the default stays", async () => {
    const tokens = async (media) => {
      await page.emulateMedia(media);
      return page.evaluate((names) => {
        const probe = document.body.appendChild(document.createElement("i"));
        // Reads the page's own colours even where a high-contrast theme would replace them.
        probe.style.forcedColorAdjust = "none";
        const resolved = Object.fromEntries(
          names.map((n) => {
            probe.style.color = `var(${n})`;
            return [n, getComputedStyle(probe).color];
          }),
        );
        probe.remove();
        return resolved;
      }, [...Object.keys(DEFAULT_TOKENS), "--bg", "--bg-elev", "--panel"]);
    };
    // The specified values, written the way the browser writes computed colours.
    const specified = await page.evaluate((values) => {
      const probe = document.body.appendChild(document.createElement("i"));
      const out = Object.fromEntries(
        Object.entries(values).map(([n, v]) => {
          probe.style.color = v;
          return [n, getComputedStyle(probe).color];
        }),
      );
      probe.remove();
      return out;
    }, DEFAULT_TOKENS);
    const plain = await tokens({ contrast: "no-preference", forcedColors: "none" });
    const more = await tokens({ contrast: "more", forcedColors: "none" });
    const forced = await tokens({ contrast: "no-preference", forcedColors: "active" });
    await page.emulateMedia({ contrast: "no-preference", forcedColors: "none" });

    for (const [name, value] of Object.entries(specified)) assert.equal(plain[name], value, name);
    assert.deepEqual(forced, more);
    const short = [];
    const surfaces = ["--bg", "--bg-elev", "--panel"];
    for (const fg of ["--text", "--dim", "--faint", "--brand", "--good", "--bad", "--warn", "--info", "--border", "--border-strong"]) {
      for (const bg of surfaces) if (contrast(more[fg], more[bg]) < 4.5) short.push(`${fg} on ${bg}`);
    }
    for (const bg of ["--brand-strong", "--brand-strong-hover"]) {
      if (contrast("rgb(255, 255, 255)", more[bg]) < 4.5) short.push(`white on ${bg}`);
    }
    assert.deepEqual(short, []);
  });

  it("every documented finding still shows somewhere in the default theme", () => {
    const all = DOCUMENTED.flatMap((d, i) => d.classes.map((c) => `${i}:${c}`));
    assert.deepEqual([...seen].sort(), all.sort());
  });
});

describe("the page with the keyboard alone", () => {
  let server;
  let browser;
  let page;

  const shot = (name) => page.screenshot({ path: join(artifacts, `${name}.png`) });
  const press = (key) => page.keyboard.press(key);
  const nav = (name) => page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name, exact: true });
  const button = (name) => page.getByRole("main").getByRole("button", { name, exact: true });
  const focused = (locator) => locator.evaluate((el) => el === document.activeElement);

  /**
   * Presses Tab until `target` has the focus. Every stop on the way shows a
   * focus ring and comes after the one before in the document (reading order);
   * leaving the page's last control starts again at its first.
   */
  async function tabTo(target, what) {
    await page.evaluate(() => {
      window.lastStop = document.activeElement === document.body ? null : document.activeElement;
    });
    for (let i = 0; i < 60; i++) {
      await press("Tab");
      const stop = await page.evaluate(() => {
        const el = document.activeElement;
        const prev = window.lastStop;
        window.lastStop = el === document.body ? null : el;
        if (!el || el === document.body) return null;
        const cs = getComputedStyle(el);
        const outline = cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 2 && !/, 0\)$|transparent/.test(cs.outlineColor);
        const box = el.getBoundingClientRect();
        const controls = [
          ...document.querySelectorAll("button:not([disabled]), input:not([disabled]), a[href], [tabindex]:not([tabindex='-1'])"),
        ];
        const wrapped = el === controls[0] && prev === controls[controls.length - 1];
        return {
          html: el.outerHTML.slice(0, 100),
          ring: el.matches(":focus-visible") && (outline || cs.boxShadow !== "none"),
          shown: box.width > 2 && box.height > 2,
          inOrder: !prev || wrapped || !(prev.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING),
        };
      });
      if (stop === null) continue;
      assert.ok(stop.ring, `no focus ring on ${stop.html}`);
      assert.ok(stop.shown, `focus on something not shown: ${stop.html}`);
      assert.ok(stop.inOrder, `focus went back in the document to ${stop.html}`);
      if (await focused(target)) return;
    }
    assert.fail(`Tab never reached ${what}`);
  }

  before(async () => {
    ({ server, browser, page } = await openBuiltPage(dist, artifacts));
    await page.goto(server.url);
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it("signs in", async () => {
    await page.getByRole("heading", { level: 1, name: "Link this machine" }).waitFor(WAIT);
    assert.ok(await focused(page.getByLabel("Email")));
    await page.keyboard.type("ada@example.org");
    await tabTo(page.getByLabel("Password"), "the password");
    await page.keyboard.type("pw");
    await press("Enter");
    await page.getByRole("heading", { level: 1, name: "Status" }).waitFor(WAIT);
    await page.getByText("Connected", { exact: true }).waitFor(WAIT);
  });

  it("opens a delivery's details and closes them", async () => {
    await tabTo(nav("Deliveries"), "Deliveries");
    await press("Enter");
    await page.getByRole("heading", { level: 1, name: "Deliveries" }).waitFor(WAIT);
    const row = page.locator(".feed-row").first();
    await row.waitFor(WAIT);
    // Paused, so that arrivals do not move the rows under the keyboard.
    await tabTo(button("Pause"), "Pause");
    await press("Enter");
    await tabTo(row, "the first delivery");
    await shot("keyboard-row-focus");
    await press("Enter");
    const details = page.getByRole("region", { name: "Delivery details" });
    await details.waitFor(WAIT);
    assert.equal(await row.getAttribute("aria-expanded"), "true");

    await tabTo(details.getByLabel("Payload"), "the payload");
    await press("Escape");
    await details.waitFor({ state: "detached", ...WAIT });
    assert.ok(await focused(row));
    assert.equal(await row.getAttribute("aria-expanded"), "false");
    await press("Space");
    await details.waitFor(WAIT);
    await press("Escape");
    await details.waitFor({ state: "detached", ...WAIT });
  });

  it("selects two deliveries and compares them; Escape closes the comparison", async () => {
    // Live again until there are three deliveries, then held, so that the rows stay put.
    await tabTo(button("Resume"), "Resume");
    await press("Enter");
    await page.locator(".feed-row").nth(2).waitFor(WAIT);
    assert.ok(await focused(button("Pause")));
    await press("Enter");
    const boxes = page.locator(".feed-select");
    await tabTo(boxes.nth(0), "the first row's check box");
    await press("Space");
    await tabTo(boxes.nth(1), "the second row's check box");
    await press("Space");
    const bar = page.getByRole("region", { name: "Selected deliveries" });
    const compare = bar.getByRole("button", { name: "Compare", exact: true });
    // The bar is right above the list: back to it with Shift+Tab.
    for (let i = 0; i < 12 && !(await focused(compare)); i++) await press("Shift+Tab");
    assert.ok(await focused(compare));
    await press("Enter");
    const comparison = page.getByTestId("comparison");
    assert.ok(await focused(comparison.getByRole("heading", { level: 2 })));
    await shot("keyboard-comparison");
    await press("Escape");
    await comparison.waitFor({ state: "detached", ...WAIT });
    assert.ok(await focused(compare));
    await tabTo(bar.getByRole("button", { name: "Clear selection" }), "Clear selection");
    await press("Enter");
    await bar.waitFor({ state: "detached", ...WAIT });
  });

  it("makes a rule, then edits and saves it", async () => {
    await tabTo(nav("Forwarding"), "Forwarding");
    await press("Enter");
    await tabTo(button("+ New rule"), "+ New rule");
    await press("Enter");
    const editor = page.getByRole("region", { name: "Rule editor" });
    assert.ok(await focused(editor.getByLabel("Name")));
    await page.keyboard.type("Keyboard rule");

    const picker = editor.getByRole("combobox", { name: "Endpoint" });
    await tabTo(picker, "the endpoint picker");
    await press("ArrowDown");
    await press("ArrowDown");
    const active = await picker.getAttribute("aria-activedescendant");
    assert.match(await page.locator(`[id="${active}"]`).textContent(), /^github/);
    await shot("keyboard-endpoint-menu");
    await press("Enter");
    assert.equal(await picker.inputValue(), "github");
    assert.equal(await page.getByRole("listbox").count(), 0);

    await tabTo(editor.getByLabel("Forward to"), "Forward to");
    await press("Control+A");
    await page.keyboard.type("localhost:5050");
    await tabTo(editor.getByRole("button", { name: "Save rule" }), "Save rule");
    await press("Enter");
    await editor.waitFor({ state: "detached", ...WAIT });
    assert.ok(await focused(button("+ New rule")));
    const row = page.getByTestId("rule-row");
    assert.equal(await row.locator(".rule-line").textContent(), "endpoint = github → localhost:5050");

    const edit = row.getByRole("button", { name: "Edit" });
    await tabTo(edit, "Edit");
    await press("Enter");
    assert.ok(await focused(editor.getByLabel("Name")));
    await press("Escape");
    await editor.waitFor({ state: "detached", ...WAIT });
    assert.ok(await focused(edit));

    await press("Enter");
    await press("Control+A");
    await page.keyboard.type("Renamed rule");
    await tabTo(editor.getByRole("button", { name: "Save rule" }), "Save rule");
    await press("Enter");
    await editor.waitFor({ state: "detached", ...WAIT });
    assert.equal(await row.locator(".rows-title").textContent(), "Renamed rule");
    assert.equal(await row.locator(".rule-line").textContent(), "endpoint = github → localhost:5050");
  });

  it("filters and clears the activity", async () => {
    await tabTo(nav("Activity"), "Activity");
    await press("Enter");
    await page.getByRole("heading", { level: 1, name: "Activity" }).waitFor(WAIT);
    // The last of the simulated tunnel's own messages has come; no error follows.
    await page.getByRole("cell", { name: "rate limited" }).waitFor(WAIT);
    const errors = page.getByRole("group", { name: "Show" }).getByRole("button", { name: "Errors", exact: true });
    await tabTo(errors, "Errors");
    await press("Enter");
    assert.equal(await errors.getAttribute("aria-pressed"), "true");
    await shot("keyboard-activity-errors");
    await tabTo(button("Clear"), "Clear");
    await press("Enter");
    await page.getByText("No errors.", { exact: true }).waitFor(WAIT);
  });

  it("changes a setting", async () => {
    await tabTo(nav("Settings"), "Settings");
    await press("Enter");
    const launch = button("Launch at login");
    await tabTo(launch, "Launch at login");
    assert.equal(await launch.getAttribute("aria-pressed"), "true");
    await press("Space");
    assert.equal(await launch.getAttribute("aria-pressed"), "false");
    await tabTo(button("Save changes"), "Save changes");
    await press("Enter");
    await page.getByText("Saved", { exact: true }).waitFor(WAIT);
    assert.equal(await launch.getAttribute("aria-pressed"), "false");
    await page.emulateMedia({ contrast: "more" });
    await tabTo(launch, "Launch at login");
    await shot("keyboard-switch-focus-more-contrast");
    await page.emulateMedia({ contrast: "no-preference" });
  });
});
