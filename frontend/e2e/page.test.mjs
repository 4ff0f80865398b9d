// The built page in Debian's Chromium, on the simulated backend: sign in,
// watch the tunnel connect and deliveries arrive, stop and start again.
import assert from "node:assert/strict";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { openBuiltPage } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../dist");
const artifacts = resolve(here, "../../build/artifacts");
const WAIT = { timeout: 15_000 };

/** Waits until the element with the test id shows exactly `text`. */
async function waitText(page, id, text) {
  await page.waitForFunction(
    ([id, text]) => document.querySelector(`[data-testid="${id}"]`)?.textContent === text,
    [id, text],
    WAIT,
  );
}

const textOf = (page, id) => page.locator(`[data-testid="${id}"]`).textContent();

describe("page on the simulated backend", () => {
  let server;
  let browser;
  let page;

  before(async () => {
    ({ server, browser, page } = await openBuiltPage(dist, artifacts));
    await page.goto(server.url);
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it("is one document with one module script and one stylesheet under /assets/", async () => {
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name="viewport"]')?.getAttribute("content"),
      root: !!document.getElementById("root"),
      scripts: [...document.scripts].map((s) => [s.type, new URL(s.src).pathname]),
      styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => new URL(l.href).pathname),
    }));
    assert.equal(doc.lang, "en");
    assert.equal(doc.charset, "UTF-8");
    assert.equal(doc.title, "Quillfen Desktop");
    assert.equal(doc.viewport, "width=device-width, initial-scale=1.0");
    assert.ok(doc.root);
    assert.equal(doc.scripts.length, 1);
    assert.equal(doc.scripts[0][0], "module");
    assert.match(doc.scripts[0][1], /^\/assets\/[\w-]+-[\w-]{6,}\.js$/);
    assert.equal(doc.styles.length, 1);
    assert.match(doc.styles[0], /^\/assets\/[\w-]+-[\w-]{6,}\.css$/);
  });

  it("shows the sign-in screen in the dark theme", async () => {
    await page.getByRole("heading", { name: "Link this machine" }).waitFor(WAIT);
    const look = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return {
        bg: root.getPropertyValue("--bg").trim(),
        brand: root.getPropertyValue("--brand").trim(),
        scheme: root.colorScheme,
        bodyBg: getComputedStyle(document.body).backgroundColor,
        focused: document.activeElement?.getAttribute("type"),
        foot: document.querySelector(".signin-foot")?.textContent,
      };
    });
    assert.equal(look.bg, "#0f172a");
    assert.equal(look.brand, "#4b8bf5");
    assert.equal(look.scheme, "dark");
    assert.equal(look.bodyBg, "rgb(15, 23, 42)");
    assert.equal(look.focused, "email");
    assert.equal(look.foot, "Server · api.quillfen.io");
    await page.screenshot({ path: join(artifacts, "sign-in.png") });
  });

  it("signs in and connects about half a second later", async () => {
    await page.getByLabel("Email").fill("ada@example.org");
    await page.getByLabel("Password").fill("any password");
    await page.getByRole("button", { name: "Sign in & connect" }).click();
    await page.getByRole("navigation").waitFor(WAIT);
    await waitText(page, "tunnel-state", "Connected");
    assert.equal(await textOf(page, "who-line"), "macbook-pro · daemon 6067544f");
    assert.equal(await textOf(page, "sidebar-account"), "ada@example.org");
    assert.equal(await page.locator(".account .dot-good").count(), 1);
  });

  it("moves the counters and p50 as sample deliveries arrive", async () => {
    // Durations 2, 6, then a failed 502 (not counted), then 3.
    await waitText(page, "delivered", "1");
    assert.equal(await textOf(page, "p50"), "2ms");
    await waitText(page, "p50", "6ms");
    assert.equal(await textOf(page, "delivered"), "2");
    await waitText(page, "delivered", "3");
    assert.equal(await textOf(page, "p50"), "3ms");
    assert.notEqual(await textOf(page, "uptime"), "0s");
    await page.screenshot({ path: join(artifacts, "status.png") });
  });

  it("stops and starts the tunnel", async () => {
    await page.getByRole("button", { name: "Stop tunnel" }).click();
    await waitText(page, "tunnel-state", "Disconnected");
    assert.equal(await textOf(page, "uptime"), "0s");
    assert.equal(await page.locator(".account .dot-bad").count(), 1);
    await page.screenshot({ path: join(artifacts, "status-stopped.png") });

    await page.getByRole("button", { name: "Start tunnel" }).click();
    await waitText(page, "tunnel-state", "Connected");
    assert.equal(await textOf(page, "delivered"), "0");
    await page.getByRole("button", { name: "Stop tunnel" }).waitFor(WAIT);
  });

  it("lays the tiles out in two columns below 720 px", async () => {
    const columns = () =>
      page.evaluate(() => getComputedStyle(document.querySelector(".tiles")).gridTemplateColumns.split(" ").length);
    assert.equal(await columns(), 3);
    await page.setViewportSize({ width: 700, height: 640 });
    assert.equal(await columns(), 2);
    await page.setViewportSize({ width: 960, height: 640 });
  });

  it("holds the spinner and live dot still with reduced motion", async () => {
    const animations = () =>
      page.evaluate(() => {
        const host = document.createElement("div");
        host.innerHTML = '<span class="spinner"></span><span class="dot dot-good is-live"></span>';
        document.body.append(host);
        const names = [...host.children].map((el) => getComputedStyle(el).animationName);
        host.remove();
        return names;
      });
    assert.deepEqual(await animations(), ["spin", "dot-pulse"]);
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual(await animations(), ["none", "none"]);
    await page.emulateMedia({ reducedMotion: "no-preference" });
  });
});
