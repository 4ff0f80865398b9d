// quillfen-desktop.exe's own window, under Wine in an X server of its own,
// signed in to a local quillfen-relay. No WebView2 runtime runs here, so the
// runtime is the tests' stand-in (tests/windows/webview2_standin.cpp),
// registered in the prefix as an installed runtime is: the program finds it
// through the registry (no WebView2Loader.dll beside it), and the stand-in
// plays the browser — it loads the page from the program, delivers the
// page's bridge calls as web messages and writes down every call the
// program makes. The window itself is real: read back from the X server, and
// closed, reopened from the tray and quit.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import {
  cannotRun,
  desktopExe,
  eventually,
  makePrefix,
  OPEN,
  QUIT,
  relayBin,
  run,
  standInDll,
  startLocalServer,
  startRelay,
  startXvfb,
  trayMenu,
} from "./wine.mjs";

const skip = cannotRun([desktopExe, relayBin, standInDll]);
const ORIGIN = "https://app.quillfen.invalid";

/** The calls the stand-in wrote down so far, in order. */
function recordsIn(folder) {
  const file = join(folder, "calls.txt");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

/** The stand-in's control line: send a command, get its one-line answer. */
async function controlLine(folder) {
  const port = await eventually("the stand-in's control port", () => {
    const f = join(folder, "control-port.txt");
    return existsSync(f) ? Number(readFileSync(f, "utf8")) : undefined;
  });
  const socket = connect(port, "127.0.0.1");
  await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
  const lines = createInterface({ input: socket });
  const waiting = [];
  lines.on("line", (l) => waiting.shift()?.(l));
  return {
    ask(...fields) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        socket.write(fields.join("\t") + "\n");
      });
    },
    close: () => socket.destroy(),
  };
}

/** Visible X windows named exactly "Quillfen Desktop". */
function programWindows(env) {
  const args = ["search", "--onlyvisible", "--name", "^Quillfen Desktop$"];
  const r = spawnSync("xdotool", args, { env, encoding: "utf8" });
  return r.stdout.split("\n").filter(Boolean);
}

describe("quillfen-desktop.exe with its web view under Wine (stand-in runtime)", { skip }, () => {
  const received = [];
  let x;
  let wine;
  let local;
  let relay;
  let relayURL;
  let records;

  before(async () => {
    x = await startXvfb();
    wine = await makePrefix(x.display);
    records = mkdtempSync(join(tmpdir(), "quillfen-standin-"));
    await wine.installStandInRuntime(records);

    local = await startLocalServer(received);
    ({ child: relay, url: relayURL } = await startRelay());

    // The relay; the local port is chosen from the page below.
    const settings = join(wine.localAppData, "qf");
    mkdirSync(settings, { recursive: true });
    writeFileSync(
      join(settings, "desktop.json"),
      JSON.stringify({ host: "127.0.0.1", port: 9, endpoints: "", serverUrl: relayURL, autoStart: false }),
    );
  });

  after(async () => {
    relay?.kill("SIGTERM");
    await new Promise((r) => (local ? local.close(r) : r()));
    await wine?.remove();
    x?.stop();
    if (records) rmSync(records, { recursive: true, force: true });
  });

  it("finds the runtime, shows the page in its window, answers the page and quits from the tray", async () => {
    const child = spawn("wine", [desktopExe], { env: wine.env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ?? code)));
    const calls = () => recordsIn(records);
    const named = (name) => calls().filter((c) => c.call === name);

    // Started through the built-in search, which found the registered runtime.
    await eventually("the line that says how the web view started", () => stderr.includes("web view started"));
    assert.match(
      stderr,
      /Quillfen Desktop: web view started through the built-in loader, WebView2 runtime 138\.0\.3351\.48 \(stable channel, machine\)/,
    );
    const [start] = named("CreateWebViewEnvironmentWithOptionsInternal");
    assert.equal(start.checkRunningInstance, 1);
    assert.equal(start.runtimeType, 0);
    assert.match(start.userDataFolder, /\\Quillfen Desktop\\WebView2$/);
    assert.equal(start.backgroundColourVariable, "FF0F172A");
    assert.equal(start.targetCompatibleBrowserVersion, "");

    // The page loaded: the document, then its script, each with the content policy.
    const document = await eventually("the page's document", () => named("document")[0]?.answer);
    const script = await eventually("the page's script", () => named("script")[0]?.answer);
    for (const [answer, type] of [
      [document, /^text\/html/],
      [script, /javascript/],
    ]) {
      assert.equal(answer.status, 200, answer.uri);
      const headers = Object.fromEntries(
        answer.headers.split("\r\n").map((l) => [l.slice(0, l.indexOf(":")).toLowerCase(), l.slice(l.indexOf(":") + 2)]),
      );
      assert.match(headers["content-type"], type);
      assert.match(headers["content-security-policy"], /^default-src 'self'; script-src 'self';.*connect-src 'none'/);
      assert.equal(headers["x-content-type-options"], "nosniff");
      assert.equal(headers["cache-control"], "no-store");
      assert.ok(answer.bytes > 0);
    }
    assert.equal(document.uri, `${ORIGIN}/`);
    assert.match(document.body, /<div id="root">/);
    assert.match(script.uri, new RegExp(`^${ORIGIN}/assets/.+\\.js$`));

    // The settings, the background, the bridge script before the first navigation.
    const settings = Object.fromEntries(
      calls()
        .filter((c) => c.call.startsWith("Settings.put_"))
        .map((c) => [c.call.slice("Settings.put_".length), c.value]),
    );
    assert.deepEqual(settings, {
      IsScriptEnabled: 1,
      IsWebMessageEnabled: 1,
      AreDevToolsEnabled: 0,
      AreDefaultContextMenusEnabled: 0,
      IsStatusBarEnabled: 0,
      AreHostObjectsAllowed: 0,
    });
    assert.deepEqual(named("Controller2.put_DefaultBackgroundColor")[0].argb, [255, 15, 23, 42]);
    const order = calls().map((c) => c.call);
    const scriptAt = order.indexOf("WebView.AddScriptToExecuteOnDocumentCreated");
    assert.ok(scriptAt >= 0 && scriptAt < order.indexOf("WebView.Navigate"), "bridge script before the first navigation");
    const bridge = named("WebView.AddScriptToExecuteOnDocumentCreated")[0].script;
    assert.match(bridge, /window\.chrome && window\.chrome\.webview/);
    assert.match(bridge, /"Login"/);
    assert.deepEqual(
      named("WebView.AddWebResourceRequestedFilter").map((c) => [c.uri, c.context]),
      [[`${ORIGIN}/*`, 0]],
    );
    assert.equal(named("WebView.Navigate")[0].uri, `${ORIGIN}/`);

    // The window on the X server: its title, and 960 × 640 at 96 DPI, with the
    // web view filling its client area.
    const [id] = await eventually("the program's window", () => {
      const ids = programWindows(wine.env);
      return ids.length === 1 ? ids : undefined;
    });
    const geometry = spawnSync("xdotool", ["getwindowgeometry", "--shell", id], { env: wine.env, encoding: "utf8" }).stdout;
    assert.match(geometry, /WIDTH=960\nHEIGHT=640/);
    const bounds = named("Controller.put_Bounds").at(-1);
    assert.deepEqual(bounds.bounds, [0, 0, 960, 640]);
    assert.deepEqual(bounds.bounds, bounds.parentClient);
    assert.equal(named("Environment.CreateCoreWebView2Controller")[0].parentTitle, "Quillfen Desktop");

    const view = await controlLine(records);
    try {
      // The page's calls: answered only from the packaged origin.
      const answers = () =>
        named("WebView.PostWebMessageAsJson")
          .map((c) => JSON.parse(JSON.parse(c.json)))
          .filter((m) => m.id !== undefined);
      const events = () =>
        named("WebView.PostWebMessageAsJson")
          .map((c) => JSON.parse(JSON.parse(c.json)))
          .filter((m) => m.event !== undefined);
      let nextId = 1;
      const callFrom = async (source, method, ...args) => {
        const id = nextId++;
        assert.equal(await view.ask("message", source, JSON.stringify({ id, method, args })), "ok");
        return id;
      };
      const answer = (id) => eventually(`the answer to call ${id}`, () => answers().find((a) => a.id === id));
      const call = async (method, ...args) => {
        const a = await answer(await callFrom(`${ORIGIN}/`, method, ...args));
        assert.equal(a.error, undefined, `${method}: ${a.error}`);
        return a.result;
      };

      const foreign = await callFrom("https://evil.example/", "GetConfig");
      const lookalike = await callFrom(`${ORIGIN}.evil.example/`, "GetConfig");
      const config = await call("GetConfig");
      assert.equal(config.serverUrl, relayURL);
      assert.equal(await call("IsLoggedIn"), false);
      await call("Login", "dev@example.com", "s3cret");
      assert.equal(await call("IsLoggedIn"), true);
      await call("SetConfig", { ...config, port: local.address().port });
      assert.equal((await call("GetConfig")).port, local.address().port);
      await call("StartTunnel");
      const connected = await eventually("tunnel:connected", () =>
        events().find((e) => e.event === "tunnel:connected" && e.payload.connected === true),
      );
      assert.equal(connected.payload.running, true);
      assert.ok(!answers().some((a) => a.id === foreign || a.id === lookalike), "calls from other origins are ignored");

      // A webhook through the relay reaches the local server and the page.
      const res = await fetch(`${relayURL}/in/payments/orders/7?via=webview`, { method: "POST", body: '{"order":7}' });
      assert.equal(res.status, 201);
      assert.equal(received.at(-1).url, "/orders/7?via=webview");
      const delivery = await eventually("tunnel:delivery", () => events().find((e) => e.event === "tunnel:delivery"));
      assert.equal(delivery.payload.path, "/orders/7?via=webview");

      // Only the packaged page is ever shown, and no window opens.
      assert.equal(await view.ask("navigate", "https://example.com/"), "cancel=1");
      assert.equal(await view.ask("navigate", `${ORIGIN}.evil.example/`), "cancel=1");
      assert.equal(await view.ask("frame", "https://example.com/frame"), "cancel=1");
      assert.equal(await view.ask("navigate", `${ORIGIN}/#/deliveries`), "cancel=0");
      assert.equal(await view.ask("newwindow", "https://example.com/popup"), "handled=1");

      // A page process that failed: the page is loaded again.
      assert.equal(await view.ask("fail", "1"), "ok");
      await eventually("the page loaded again", () => named("document").length === 2);
      assert.equal(named("WebView.Navigate").length, 2);

      // Closing the window hides it; "Open Quillfen" in the tray shows it again.
      assert.equal(await view.ask("close"), "ok");
      await eventually("the window hidden", () => programWindows(wine.env).length === 0);
      assert.equal(await view.ask("visible"), "0");
      await trayMenu(wine.env, 0, OPEN);
      await eventually("the window shown again", () => programWindows(wine.env).length === 1);
      assert.deepEqual(programWindows(wine.env), [id], "the same window: hidden, not destroyed");
      assert.equal(await view.ask("visible"), "1");
      // Hidden again (with no window manager here, the window would lie over
      // Wine's tray window), then "Quit" while hidden ends the program.
      assert.equal(await view.ask("close"), "ok");
      await eventually("the window hidden again", () => programWindows(wine.env).length === 0);
    } finally {
      view.close();
    }

    await trayMenu(wine.env, 0, QUIT);
    assert.equal(await exited, 0);
    assert.equal(named("Controller.Close").length, 1);
    await run("wineserver", ["-w"], wine.env);
  });
});
