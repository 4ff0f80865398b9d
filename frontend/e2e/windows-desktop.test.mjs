// quillfen-desktop.exe itself, started for real under Wine in an X server of
// its own and signed in to a local quillfen-relay. Wine has no WebView2
// runtime, so the program takes its browser way: it serves the page through
// the loopback bridge and hands the page's address to the default browser,
// which here writes it down (wine.mjs); Debian's Chromium then opens it. The
// tray icon is clicked for real in Wine's tray window. Also: a loader beside
// the program that finds no runtime, or whose runtime fails to start, leads
// the same way; and a second copy runs beside the first.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import {
  cannotRun,
  desktopExe,
  eventually,
  linuxBuild,
  makePrefix,
  OPEN,
  QUIT,
  relayBin,
  run,
  startLocalServer,
  startRelay,
  startWindowsProgram,
  startXvfb,
  GREY,
  BLUE,
  shows,
  trayIcons,
  trayMenu,
  windowsBuild,
} from "./wine.mjs";

const WAIT = { timeout: 60_000 };
const skip = cannotRun([desktopExe, relayBin]);
const PAGE_URL = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[\w-]{20,}$/;

describe("quillfen-desktop.exe under Wine", { skip }, () => {
  const received = [];
  let relayEvents = [];
  let x;
  let wine;
  let local;
  let relay;
  let relayURL;
  let browser;

  /**
   * Waits for a program's end and for Wine to wind down (its explorer.exe
   * with the tray window ends with the last program), so that the next
   * program starts in a fresh session.
   */
  async function ended(program) {
    const code = await program.exited;
    await run("wineserver", ["-w"], wine.env);
    return code;
  }

  /** Starts the program; resolves once it has handed its page's address on. */
  async function startDesktop(exe = desktopExe) {
    const before = wine.urls().length;
    const program = startWindowsProgram(exe, [], wine.env);
    const url = await eventually("the page's address", () => {
      const urls = wine.urls();
      return urls.length > before ? urls[urls.length - 1] : undefined;
    });
    return { ...program, url };
  }

  before(async () => {
    x = await startXvfb();
    wine = await makePrefix(x.display);

    local = await startLocalServer(received);
    const started = await startRelay();
    relay = started.child;
    relayURL = started.url;
    relayEvents = started.events;

    // The program's settings point at the relay and the local server.
    const settings = join(wine.localAppData, "qf");
    mkdirSync(settings, { recursive: true });
    writeFileSync(
      join(settings, "desktop.json"),
      JSON.stringify({ host: "127.0.0.1", port: local.address().port, endpoints: "", serverUrl: relayURL, autoStart: false }),
    );
    browser = await launch({ width: 960, height: 640 });
  });

  after(async () => {
    await browser?.close();
    relay?.kill("SIGTERM");
    await new Promise((r) => (local ? local.close(r) : r()));
    await wine?.remove();
    x?.stop();
  });

  it("serves its page to the browser, signs in, forwards a webhook and quits from the tray", async () => {
    const desktop = await startDesktop();
    assert.match(desktop.url, PAGE_URL);
    // One grey icon: disconnected.
    await eventually("the grey tray icon", () => {
      const icons = trayIcons(wine.env);
      return icons?.length === 1 && shows(icons[0], GREY) && !shows(icons[0], BLUE);
    });

    const page = await browser.context.newPage();
    page.on("pageerror", (err) => assert.fail(`page error: ${err.message}`));
    await page.goto(desktop.url);
    await page.getByRole("heading", { name: "Link this machine" }).waitFor(WAIT);
    // No WebView2 runtime here: the page's top line says so and links to its download page.
    const notice = page.getByRole("note");
    assert.match(await notice.textContent(), /needs the Microsoft Edge WebView2 Runtime, so it opened in your browser/);
    const download = notice.getByRole("link", { name: "Get the WebView2 Runtime" });
    assert.equal(await download.getAttribute("href"), "https://developer.microsoft.com/microsoft-edge/webview2/#download-section");
    assert.equal(await download.getAttribute("target"), "_blank");
    await page.getByLabel("Email").fill("dev@example.com");
    await page.getByLabel("Password").fill("s3cret");
    await page.getByRole("button", { name: "Sign in & connect" }).click();
    await page.getByRole("navigation").waitFor(WAIT);
    await page.waitForFunction(
      () => document.querySelector('[data-testid="tunnel-state"]')?.textContent === "Connected",
      null,
      WAIT,
    );
    await eventually("the blue tray icon", () => {
      const icons = trayIcons(wine.env);
      return icons?.length === 1 && shows(icons[0], BLUE);
    });
    const connected = relayEvents.find((e) => e.event === "connected");
    assert.equal(connected.os, "windows/amd64");
    assert.equal(connected.version, readFileSync(join(windowsBuild, "version-label.txt"), "utf8").trim());

    const answer = await fetch(`${relayURL}/in/payments/orders/9?via=wine`, {
      method: "POST",
      body: JSON.stringify({ order: 9 }),
      headers: { "content-type": "application/json" },
    });
    assert.equal(answer.status, 201);
    assert.equal(await answer.text(), '{"ok":true}');
    assert.equal(received.at(-1).url, "/orders/9?via=wine");
    await page.getByRole("button", { name: "Deliveries", exact: true }).click();
    await page.locator(".feed-row").first().getByText("/orders/9?via=wine").waitFor(WAIT);
    await page.screenshot({ path: join(linuxBuild, "artifacts", "windows-deliveries.png") });

    // "Open Quillfen" hands the page's address on again.
    const seen = wine.urls().length;
    await trayMenu(wine.env, 0, OPEN);
    await eventually("the page's address again", () => wine.urls().length > seen);
    assert.equal(wine.urls().at(-1), desktop.url);

    await trayMenu(wine.env, 0, QUIT);
    assert.equal(await ended(desktop), 0);
    await page.close();
  });

  it("runs a second copy beside the first, each with its own page and tray icon", async () => {
    const first = await startDesktop();
    const second = await startDesktop();
    assert.notEqual(first.url, second.url);
    for (const { url } of [first, second]) {
      const res = await fetch(url);
      assert.equal(res.status, 200);
      assert.match(await res.text(), /window\.quillfen/);
    }
    await eventually("two tray icons", () => trayIcons(wine.env)?.length === 2);
    await trayMenu(wine.env, 1, QUIT);
    assert.equal(await second.exited, 0);
    const res = await fetch(first.url);
    assert.equal(res.status, 200, "the first copy still serves its page");
    await eventually("one tray icon left", () => trayIcons(wine.env)?.length === 1);
    await trayMenu(wine.env, 0, QUIT);
    assert.equal(await ended(first), 0);
  });

  // A stand-in loader (tests/windows/fake_webview2_loader.cpp) writes down
  // each call the program makes to it.
  // The page names the runtime's download page only when the runtime is missing.
  for (const [name, dll, calls, notice] of [
    ["finds no runtime", "fake-webview2-loader-no-runtime.dll", ["GetAvailableCoreWebView2BrowserVersionString"], true],
    [
      "finds a runtime that fails to start",
      "fake-webview2-loader-runtime-fails.dll",
      ["GetAvailableCoreWebView2BrowserVersionString", "CreateCoreWebView2EnvironmentWithOptions"],
      false,
    ],
  ]) {
    it(`opens the page in the browser when the loader ${name}`, async () => {
      const folder = mkdtempSync(join(tmpdir(), "quillfen-loader-"));
      try {
        const exe = join(folder, "quillfen-desktop.exe");
        copyFileSync(desktopExe, exe);
        copyFileSync(join(dirname(desktopExe), dll), join(folder, "WebView2Loader.dll"));
        const desktop = await startDesktop(exe);
        assert.match(desktop.url, PAGE_URL);
        assert.deepEqual(readFileSync(join(folder, "loader-calls.txt"), "utf8").split("\n").filter(Boolean), calls);
        const res = await fetch(desktop.url);
        assert.equal(res.status, 200);
        assert.equal((await res.text()).includes("Get the WebView2 Runtime"), notice);
        await trayMenu(wine.env, 0, QUIT);
        assert.equal(await ended(desktop), 0);
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
    });
  }
});
