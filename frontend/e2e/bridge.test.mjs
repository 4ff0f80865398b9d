// The page on the real backend: quillfen-bridge (one desktop App with the real
// tunnel, settings and credentials files) and quillfen-relay, driven in
// Debian's Chromium. Sign in, see "Connected", send a webhook to the relay's
// ingress that reaches a local server, find it in the deliveries screen with
// the local answer, replay it once the local server is fixed, copy it as cURL
// and run the command, and stop the tunnel from the tray. Then the desktop
// program restarts: the deliveries are still listed from the history on disk,
// with their local answers and the replay, searchable, and replay still works.
// Skipped when the two programs are not built.
// With QUILLFEN_WIN64_BUILD_DIR set, the bridge is that build's Windows
// program, run under Wine, with its files in the Wine prefix's user folder.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { launch } from "./browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.env.QUILLFEN_BUILD_DIR || resolve(here, "../../build"));
const winBuild = process.env.QUILLFEN_WIN64_BUILD_DIR;
const wineRun = resolve(here, "../../scripts/wine-run.sh");
const bridgeBin = winBuild
  ? join(resolve(winBuild), "tools/bridge/quillfen-bridge.exe")
  : join(build, "tools/bridge/quillfen-bridge");
const relayBin = join(build, "tools/relay/quillfen-relay");
const artifacts = join(build, "artifacts");
const WAIT = { timeout: 20_000 };
const missing = [bridgeBin, relayBin].filter((p) => !existsSync(p));
const skip = missing.length ? `not built: ${missing.join(", ")}` : false;

/** The Windows program's settings and credentials folders in the Wine prefix. */
function windowsFolders() {
  const users = join(resolve(winBuild), "wine/drive_c/users");
  const user = readdirSync(users).find((name) => name !== "Public") ?? "root";
  return {
    config: join(users, user, "AppData/Local/qf"),
    credentials: join(users, user, ".config/qf"),
    history: join(users, user, "AppData/Local/Quillfen Desktop"),
  };
}

/** Starts a program and resolves with it and its first line of output. */
function start(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const first = new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${bin} ended (${code}) before its first line`)));
  });
  return first.then((line) => ({ child, line, lines }));
}

/** Sends a POST and resolves with the status and body. */
async function post(url, body, headers) {
  const res = await fetch(url, { method: "POST", body, headers });
  return { status: res.status, body: await res.text() };
}

describe("page on the real backend through quillfen-bridge", { skip }, () => {
  const received = [];
  const relayLines = [];
  // What the local server answers; a test "fixes" it by changing this.
  let localAnswer = { status: 201, body: JSON.stringify({ ok: true }) };
  let local;
  let localPort;
  let relay;
  let relayURL;
  let bridge;
  let home;
  let browser;
  let page;

  const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
  async function startBridge() {
    const env = { ...process.env, HOME: home };
    delete env.LOCALAPPDATA;
    delete env.XDG_DATA_HOME;
    const started = winBuild
      ? await start(wineRun, [bridgeBin, "--listen", "127.0.0.1:0"], env)
      : await start(bridgeBin, ["--listen", "127.0.0.1:0"], env);
    assert.match(started.line, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[\w-]{20,}$/);
    return started;
  }
  const waitText = (id, text) =>
    page.waitForFunction(
      ([id, text]) => document.querySelector(`[data-testid="${id}"]`)?.textContent === text,
      [id, text],
      WAIT,
    );
  const tray = () => page.evaluate(() => window.quillfen.App.HarnessTray());
  async function waitTray(icon) {
    const deadline = Date.now() + WAIT.timeout;
    let last;
    while (Date.now() < deadline) {
      last = await tray();
      if (last.icon === icon) return last;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.fail(`tray never showed ${icon}: ${JSON.stringify(last)}`);
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    // The local server that receives the replayed webhooks.
    local = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        received.push({ method: req.method, url: req.url, body, headers: req.headers, source: req.headers["x-webhook-source"] });
        res.writeHead(localAnswer.status, { "content-type": "application/json", "x-local": "yes" });
        res.end(localAnswer.body);
      });
    });
    await new Promise((r) => local.listen(0, "127.0.0.1", r));
    localPort = local.address().port;

    // A ping every second, so that the tunnel's own messages show soon.
    relay = await start(
      relayBin,
      ["--listen", "127.0.0.1:0", "--user", "dev@example.com:s3cret", "--endpoint", "payments", "--ping-interval", "1"],
      process.env,
    );
    relayURL = JSON.parse(relay.line).url;
    relay.lines.on("line", (line) => relayLines.push(JSON.parse(line)));

    // A home of its own: the bridge's settings point at the relay and the
    // local server; the credentials file appears there at sign-in.
    home = mkdtempSync(join(tmpdir(), "quillfen-bridge-home-"));
    // The Windows program's history lives in the prefix: start without one.
    if (winBuild) rmSync(windowsFolders().history, { recursive: true, force: true });
    const configDir = winBuild ? windowsFolders().config : join(home, ".config/qf");
    mkdirSync(configDir, { recursive: true, mode: 0o700 });
    writeFileSync(
      join(configDir, "desktop.json"),
      JSON.stringify({ host: "127.0.0.1", port: localPort, endpoints: "", serverUrl: relayURL, autoStart: false }, null, 2),
    );
    bridge = await startBridge();

    browser = await launch({ width: 960, height: 640 });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.on("pageerror", (err) => assert.fail(`page error: ${err.message}`));
    await page.goto(bridge.line);
  });

  after(async () => {
    await browser?.close();
    for (const p of [bridge, relay]) p?.child.kill("SIGTERM");
    await new Promise((r) => (local ? local.close(r) : r()));
    if (home) rmSync(home, { recursive: true, force: true });
    if (winBuild) for (const dir of Object.values(windowsFolders())) rmSync(dir, { recursive: true, force: true });
  });

  it("offers the bridge object and shows the sign-in screen for the relay", async () => {
    await page.getByRole("heading", { name: "Link this machine" }).waitFor(WAIT);
    const ops = await page.evaluate(() => Object.keys(window.quillfen.App).sort());
    assert.deepEqual(ops, [
      "ChooseFolder", "ClearHistory", "CurlCommand", "ExportHar", "GetConfig", "HarnessTray", "HarnessTrayClick",
      "HistoryStatus", "IsLoggedIn", "ListEndpoints", "Login", "Logout", "QueryHistory", "RecentDeliveries",
      "ReplayDelivery", "SaveFileAs", "SaveTestCase", "SetAutoStart", "SetConfig", "SetHistoryRetention",
      "StartTunnel", "Status", "StopTunnel",
    ]);
    assert.deepEqual(await tray(), {
      icon: "disconnected", tooltip: "Quillfen — disconnected", status: "Disconnected", toggle: "Start tunnel",
    });
  });

  it("shows the backend's own error text for a wrong password", async () => {
    await page.getByLabel("Email").fill("dev@example.com");
    await page.getByLabel("Password").fill("wrong");
    await page.getByRole("button", { name: "Sign in & connect" }).click();
    await page.getByText("invalid email or password").waitFor(WAIT);
  });

  it("signs in and connects", async () => {
    await page.getByLabel("Password").fill("s3cret");
    await page.getByRole("button", { name: "Sign in & connect" }).click();
    await page.getByRole("navigation").waitFor(WAIT);
    await waitText("tunnel-state", "Connected");
    assert.equal(await byTestId("sidebar-account").textContent(), "dev@example.com");
    const tr = await waitTray("connected");
    assert.equal(tr.tooltip, "Quillfen — connected");
    assert.match(tr.status, /^Connected · \d+s$/);
    assert.equal(tr.toggle, "Stop tunnel");
    await page.screenshot({ path: join(artifacts, "bridge-status.png"), animations: "disabled" });
  });

  it("forwards a webhook to the local server and lists it in the deliveries", async () => {
    const answer = await post(`${relayURL}/in/payments/orders/7?via=e2e`, JSON.stringify({ order: 7 }), {
      "content-type": "application/json",
      "x-webhook-source": "shop",
    });
    assert.equal(answer.status, 201);
    assert.equal(answer.body, '{"ok":true}');
    assert.equal(received.length, 1);
    assert.equal(received[0].url, "/orders/7?via=e2e");
    assert.equal(received[0].source, "shop");

    await waitText("delivered", "1");
    await page.getByRole("button", { name: "Deliveries", exact: true }).click();
    await waitText("feed-count", "1");
    const row = page.locator(".feed-row").first();
    await row.getByText("/orders/7?via=e2e").waitFor(WAIT);
    await row.click();
    const detail = byTestId("delivery-detail");
    await detail.waitFor(WAIT);
    assert.match(await detail.getByRole("region", { name: "Request" }).locator(".payload").textContent(), /"order": 7/);
    await page.screenshot({ path: join(artifacts, "bridge-deliveries.png"), animations: "disabled" });
  });

  it("shows the local answer, replays once the local server is fixed, and copies as cURL", async () => {
    localAnswer = { status: 500, body: JSON.stringify({ error: "boom" }) };
    const payload = JSON.stringify({ n: 1, note: "it's \"quoted\" $HOME `x`" });
    const answer = await post(`${relayURL}/in/payments/hooks/fixme?try=1`, payload, {
      "content-type": "application/json",
      "x-signature": "t=1,v1=abc",
    });
    assert.equal(answer.status, 500);
    const original = received.at(-1);

    // Leaving the screen and coming back shows the feed live again.
    await page.getByRole("button", { name: "Status", exact: true }).click();
    await page.getByRole("button", { name: "Deliveries", exact: true }).click();
    await waitText("feed-count", "2");
    await page.locator(".feed-row").first().getByText("/hooks/fixme?try=1").waitFor(WAIT);
    await page.locator(".feed-row").first().click();
    const response = byTestId("delivery-response");
    await response.waitFor(WAIT);
    const responseText = await response.textContent();
    assert.match(responseText, /status500/);
    assert.match(responseText, /X-Localyes/);
    assert.match(await response.locator(".payload").textContent(), /"error": "boom"/);

    // The handler is fixed; the replay goes to the local server only.
    localAnswer = { status: 200, body: JSON.stringify({ ok: "fixed" }) };
    const relayDeliveries = () => relayLines.filter((l) => l.event === "delivery").length;
    // The relay's own lines for the two webhooks so far, before the replay.
    for (const deadline = Date.now() + WAIT.timeout; relayDeliveries() < 2 && Date.now() < deadline; ) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(relayDeliveries(), 2);
    await page.getByRole("button", { name: "Replay" }).click();
    await page.getByText("Replayed — 200").waitFor(WAIT);
    const replayed = received.at(-1);
    assert.equal(received.length, 3);
    assert.equal(replayed.url, original.url);
    assert.equal(replayed.body, original.body);
    assert.equal(replayed.headers["x-signature"], "t=1,v1=abc");
    assert.equal(relayDeliveries(), 2);

    await page.getByRole("button", { name: "↑ 1 new delivery" }).click();
    const first = page.locator(".feed-row").first();
    await first.getByTitle(/^replay of /).waitFor(WAIT);
    assert.equal(await first.locator(".feed-code").textContent(), "200");
    await first.click();
    assert.match(await byTestId("delivery-response").locator(".payload").textContent(), /"ok": "fixed"/);
    await page.screenshot({ path: join(artifacts, "bridge-replay.png"), animations: "disabled" });

    // Copy as cURL, then run the command: the same request arrives again.
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(bridge.line).origin });
    await page.getByRole("button", { name: "Copy as cURL" }).click();
    await page.getByText("Copied as cURL").waitFor(WAIT);
    const command = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(command, /^curl /);
    // Asynchronously: the local server answering it runs in this process.
    await new Promise((resolve, reject) =>
      execFile("/bin/sh", ["-c", command], { timeout: 30_000 }, (err) => (err ? reject(err) : resolve())),
    );
    const again = received.at(-1);
    assert.equal(received.length, 4);
    assert.equal(again.method, "POST");
    assert.equal(again.url, original.url);
    assert.equal(again.body, original.body);
    for (const name of ["content-type", "x-signature", "x-webhook-source", "accept", "user-agent"]) {
      assert.equal(again.headers[name], original.headers[name], name);
    }

    // At the narrow width the two sides are tabs.
    await page.setViewportSize({ width: 820, height: 640 });
    await page.getByRole("tab", { name: "Response" }).click();
    assert.equal(await byTestId("delivery-response").isVisible(), true);
    assert.equal(await page.getByRole("region", { name: "Request" }).isVisible(), false);
    await page.screenshot({ path: join(artifacts, "bridge-response-tab.png"), animations: "disabled" });
    await page.setViewportSize({ width: 960, height: 640 });
  });

  it("stops the tunnel from the tray", async () => {
    await page.evaluate(() => window.quillfen.App.HarnessTrayClick("toggle"));
    await page.getByRole("button", { name: "Status", exact: true }).click();
    await waitText("tunnel-state", "Disconnected");
    const tr = await waitTray("disconnected");
    assert.equal(tr.toggle, "Start tunnel");
  });

  it("lists the tunnel's own messages in the Activity view: the connection, the service's pings, the stop", async () => {
    await page.getByRole("button", { name: "Activity", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: "Activity" }).waitFor(WAIT);
    await page.locator('.activity-row[data-kind="stopped"]').waitFor(WAIT);
    const rows = await page.locator(".activity-row").evaluateAll((rs) =>
      rs.map((r) => ({ kind: r.dataset.kind, cells: [...r.querySelectorAll("td")].map((td) => td.textContent) })),
    );
    // Newest first; answered pings in a row are one entry.
    assert.deepEqual(rows.map((r) => r.kind), ["stopped", "ping", "connected"]);
    assert.deepEqual(rows[0].cells.slice(1), ["Stopped", "Tunnel stopped"]);
    assert.equal(rows[1].cells[1], "Ping");
    assert.match(rows[1].cells[2], /^Answered (a ping of the service \(png_[0-9a-f]{4}\)|\d+ pings of the service, the last png_[0-9a-f]{4})$/);
    assert.match(rows[2].cells[2], /^Connected as .+ · daemon [\w-]+$/);
    for (const r of rows) assert.match(r.cells[0], /^\d\d:\d\d:\d\d$/);
    // Nothing went wrong, so nothing is counted on the navigation.
    assert.equal(await byTestId("nav-count-activity").count(), 0);
    await page.screenshot({ path: join(artifacts, "bridge-activity.png"), animations: "disabled" });
  });

  it("keeps the deliveries, their answers and the replay across a restart of the desktop program", async () => {
    // The program ends as on "Quit": what is queued for the disk is written first.
    const exited = new Promise((r) => bridge.child.once("exit", r));
    bridge.child.kill("SIGTERM");
    await exited;
    bridge = await startBridge();
    await page.goto(bridge.line);
    await page.getByRole("navigation").waitFor(WAIT);
    await page.getByRole("button", { name: "Deliveries", exact: true }).click();
    await waitText("feed-count", "3");
    const rows = page.locator(".feed-row");
    await rows.first().getByTitle(/^replay of /).waitFor(WAIT);
    assert.equal(await rows.first().locator(".feed-code").textContent(), "200");
    assert.equal(await rows.nth(1).locator(".feed-path").textContent(), "/hooks/fixme?try=1");
    assert.equal(await rows.nth(2).locator(".feed-path").textContent(), "/orders/7?via=e2e");

    // The search runs over the history on disk.
    await page.getByLabel("Search").fill("ORDER");
    await waitText("feed-count", "1 / 3");
    await page.getByLabel("Search").fill("");
    await waitText("feed-count", "3");

    // The stored local answer, and a replay of a stored delivery.
    await rows.nth(1).click();
    const response = byTestId("delivery-response");
    await response.waitFor(WAIT);
    assert.match(await response.textContent(), /status500/);
    assert.match(await response.locator(".payload").textContent(), /"error": "boom"/);
    const before = received.length;
    await byTestId("delivery-detail").getByRole("button", { name: "Replay", exact: true }).click();
    await page.getByText("Replayed — 200").waitFor(WAIT);
    assert.equal(received.length, before + 1);
    assert.equal(received.at(-1).url, "/hooks/fixme?try=1");
    await page.screenshot({ path: join(artifacts, "bridge-after-restart.png"), animations: "disabled" });
  });
});
