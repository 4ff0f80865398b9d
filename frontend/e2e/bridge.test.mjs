// The page on the real backend: quillfen-bridge (one desktop App with the real
// tunnel, settings and credentials files) and quillfen-relay, driven in
// Debian's Chromium. Sign in, see "Connected", send a webhook to the relay's
// ingress that reaches a local server, find it in the deliveries screen with
// the local answer, replay it once the local server is fixed, copy it as cURL
// and run the command; check a provider signature and replay it re-signed
// and edited; and stop the tunnel from the tray. Then the desktop program
// restarts: the deliveries are still listed from the history on disk, with
// their local answers, the replays and their marks, searchable, and replay
// and re-signing still work (the secret kept in the credential store).
// A replay is compared with its original, and two selected deliveries are
// downloaded as one test case file (the browser has no folder dialog), run
// with `quillfen-daemon replay`, and exported as HAR.
// Skipped when the two programs are not built.
// With QUILLFEN_WIN64_BUILD_DIR set, the bridge is that build's Windows
// program, run under Wine, with its files in the Wine prefix's user folder.
import assert from "node:assert/strict";
import { execFile, spawn, spawnSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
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
const daemonBin = join(build, "tools/daemon/quillfen-daemon");
const artifacts = join(build, "artifacts");
const WAIT = { timeout: 20_000 };
const missing = [bridgeBin, relayBin, daemonBin].filter((p) => !existsSync(p));
const skip = missing.length ? `not built: ${missing.join(", ")}` : false;
// A Secret Service can be started for the Linux bridge (the signing secrets' store).
const keyring = ["dbus-daemon", "dbus-send", "gnome-keyring-daemon"].every(
  (p) => spawnSync("/bin/sh", ["-c", `command -v ${p}`]).status === 0,
);

/**
 * A D-Bus session bus of the test's own with an unlocked gnome-keyring-daemon
 * on it (a runtime folder in the test's home), so that the user's keyring is
 * never touched; resolves once the Secret Service's name is on the bus.
 */
async function startKeyring(env) {
  const runtime = join(env.HOME, "run");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const baseEnv = { ...env, XDG_RUNTIME_DIR: runtime };
  delete baseEnv.DBUS_SESSION_BUS_ADDRESS;
  const bus = await start("dbus-daemon", ["--session", "--nofork", "--print-address=1"], baseEnv);
  const busEnv = { XDG_RUNTIME_DIR: runtime, DBUS_SESSION_BUS_ADDRESS: bus.line };
  const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env: { ...baseEnv, ...busEnv },
    stdio: ["pipe", "ignore", "inherit"],
  });
  daemon.stdin.end("keyring-password");
  const owned = () =>
    spawnSync(
      "dbus-send",
      ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
      { env: { ...baseEnv, ...busEnv }, encoding: "utf8" },
    ).stdout?.includes("boolean true");
  const deadline = Date.now() + WAIT.timeout;
  while (!owned()) {
    if (Date.now() > deadline) assert.fail("the Secret Service never appeared on the test's bus");
    await new Promise((r) => setTimeout(r, 100));
  }
  return { env: busEnv, children: [daemon, bus.child] };
}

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
  // A provider's signing secret, and a handler under test that takes only a
  // fresh, valid "t=...,v1=..." signature made with it.
  const secret = "e2e-signing-secret";
  const sign = (t, body) => createHmac("sha256", secret).update(`${t}.${body}`).digest("hex");
  const checksSignature = (req) => {
    const m = /^t=(\d+),v1=([0-9a-f]{64})$/.exec(req.headers["stripe-signature"] ?? "");
    const ok = m && Math.abs(Date.now() / 1000 - Number(m[1])) <= 300 && m[2] === sign(m[1], req.body);
    return ok ? { status: 200, body: '{"verified":true}' } : { status: 401, body: '{"verified":false}' };
  };
  // The Linux bridge's Secret Service (started once, kept across restarts of the bridge).
  let keyringRun;
  async function startBridge() {
    const env = { ...process.env, HOME: home };
    delete env.LOCALAPPDATA;
    delete env.XDG_DATA_HOME;
    if (!winBuild && keyring) {
      keyringRun ??= await startKeyring(env);
      Object.assign(env, keyringRun.env);
    }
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
        const a = typeof localAnswer === "function" ? localAnswer({ headers: req.headers, body }) : localAnswer;
        res.writeHead(a.status, { "content-type": "application/json", "x-local": "yes" });
        res.end(a.body);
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
    for (const child of keyringRun?.children ?? []) child.kill("SIGTERM");
    await new Promise((r) => (local ? local.close(r) : r()));
    if (home) rmSync(home, { recursive: true, force: true });
    if (winBuild) for (const dir of Object.values(windowsFolders())) rmSync(dir, { recursive: true, force: true });
  });

  it("offers the bridge object and shows the sign-in screen for the relay", async () => {
    await page.getByRole("heading", { name: "Link this machine" }).waitFor(WAIT);
    const ops = await page.evaluate(() => Object.keys(window.quillfen.App).sort());
    assert.deepEqual(ops, [
      "ChooseFolder", "ClearHistory", "CurlCommand", "ExportHar", "GetConfig", "GetDelivery", "HarnessTray",
      "HarnessTrayClick", "HistoryStatus", "IsLoggedIn", "ListEndpoints", "Login", "Logout", "QueryHistory",
      "RecentDeliveries", "RemoveSigningSecret", "ReplayDelivery", "ReplayEdited", "ReplayResigned",
      "RevealedCurlCommand", "SaveFileAs", "SaveTestCase", "SaveTestCases", "SetAutoStart", "SetConfig",
      "SetHistoryRetention", "SetSigningSecret", "StartTunnel", "Status", "StopTunnel", "TestCaseFile",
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
    await page.getByRole("button", { name: "Replay", exact: true }).click();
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
    // Secret headers are masked in the detail and the copy until revealed.
    assert.match(await byTestId("delivery-detail").textContent(), /X-Signature••••••••/i);
    await page.getByRole("button", { name: "Copy as cURL" }).click();
    await page.getByText("Copied as cURL").waitFor(WAIT);
    const masked = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(masked, /--header .X-Signature: ••••••••./i);
    assert.doesNotMatch(masked, /v1=abc/);
    await page.evaluate(() => navigator.clipboard.writeText(""));
    await page.getByRole("button", { name: "Reveal secrets" }).click();
    assert.match(await byTestId("delivery-detail").textContent(), /X-Signaturet=1,v1=abc/i);
    await page.getByRole("button", { name: "Copy as cURL" }).click();
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) !== "", null, WAIT);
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

  it("checks a provider signature, and a re-signed or edited replay passes a handler that checks it", async () => {
    localAnswer = checksSignature;

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByLabel("Scheme").selectOption("timestamped");
    await page.getByLabel("Secret", { exact: true }).fill(secret);
    await page.getByRole("button", { name: "Save secret" }).click();
    await page.getByText("Secret saved").waitFor(WAIT);
    await byTestId("signing-setup").getByText("All endpoints").waitFor(WAIT);
    const file = await page.evaluate(() => window.quillfen.App.GetConfig());
    assert.deepEqual(file.signing, [{ endpointId: "", scheme: "timestamped", header: "" }]);
    assert.doesNotMatch(JSON.stringify(file), new RegExp(secret));

    // A webhook signed twenty minutes ago: the handler refuses it.
    const body = JSON.stringify({ order: 42 });
    const stale = Math.floor(Date.now() / 1000) - 1200;
    const answer = await post(`${relayURL}/in/payments/hooks/signed`, body, {
      "content-type": "application/json",
      "stripe-signature": `t=${stale},v1=${sign(stale, body)}`,
    });
    assert.equal(answer.status, 401);
    await page.getByRole("button", { name: "Deliveries", exact: true }).click();
    const row = page.locator(".feed-row").first();
    await row.getByText("/hooks/signed").waitFor(WAIT);
    assert.equal(await row.locator('[title="signature"]').textContent(), "timestamp too old");
    await row.click();

    const before = received.length;
    await page.getByRole("button", { name: "Re-sign and replay" }).click();
    await page.getByText("Replayed — 200").waitFor(WAIT);
    assert.equal(received.length, before + 1);
    assert.equal(received.at(-1).body, body);
    assert.match(received.at(-1).headers["stripe-signature"], /^t=\d+,v1=[0-9a-f]{64}$/);

    // Edited: another body, re-signed, through the editor.
    await page.getByRole("button", { name: "Edit and replay" }).click();
    const editor = byTestId("replay-editor");
    assert.equal(await editor.getByLabel("Body").inputValue(), '{\n  "order": 42\n}');
    await editor.getByLabel("Body").fill('{"order": 43,}');
    await byTestId("json-error").getByText(/^JSON error at line 1, column 14: /).waitFor(WAIT);
    await editor.getByLabel("Body").fill('{"order": 43}');
    await editor.getByRole("button", { name: "Format JSON" }).click();
    await editor.getByLabel("Re-sign").check();
    await editor.getByRole("button", { name: "Send" }).click();
    await page.getByText("Replayed — 200").waitFor(WAIT);
    assert.equal(received.length, before + 2);
    assert.equal(received.at(-1).body, '{\n  "order": 43\n}');
    await page.screenshot({ path: join(artifacts, "bridge-signatures.png"), animations: "disabled" });
    localAnswer = { status: 200, body: "{}" };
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
    await waitText("feed-count", "6");
    const rows = page.locator(".feed-row");
    // Newest first: the edited and the re-signed replay of the signed
    // webhook, which keep their marks and verdicts, the signed webhook, the
    // replay of the fixed one, the fixed one and the first.
    const replayTag = (row) => row.getByTitle(/^replay of /);
    const verdict = (row) => row.locator('[title="signature"]');
    await replayTag(rows.first()).waitFor(WAIT);
    assert.equal(await replayTag(rows.first()).textContent(), "edited");
    assert.equal(await verdict(rows.first()).textContent(), "signed");
    assert.equal(await replayTag(rows.nth(1)).textContent(), "replay");
    assert.equal(await verdict(rows.nth(1)).textContent(), "signed");
    assert.equal(await verdict(rows.nth(2)).textContent(), "timestamp too old");
    assert.equal(await rows.nth(3).locator(".feed-code").textContent(), "200");
    assert.equal(await rows.nth(4).locator(".feed-path").textContent(), "/hooks/fixme?try=1");
    assert.equal(await rows.nth(5).locator(".feed-path").textContent(), "/orders/7?via=e2e");
    await rows.first().click();
    assert.match(await byTestId("delivery-detail").textContent(), /replay of\S+ · edited · re-signed/);
    await rows.first().click();

    // The search runs over the history on disk.
    await page.getByLabel("Search").fill("ORDER");
    await waitText("feed-count", "4 / 6");
    await page.getByLabel("Search").fill("");
    await waitText("feed-count", "6");

    // The stored local answer, and a replay of a stored delivery.
    await rows.nth(4).click();
    const response = byTestId("delivery-response");
    await response.waitFor(WAIT);
    assert.match(await response.textContent(), /status500/);
    assert.match(await response.locator(".payload").textContent(), /"error": "boom"/);
    const before = received.length;
    await byTestId("delivery-detail").getByRole("button", { name: "Replay", exact: true }).click();
    await page.getByText("Replayed — 200").waitFor(WAIT);
    assert.equal(received.length, before + 1);
    assert.equal(received.at(-1).url, "/hooks/fixme?try=1");

    // The signing secret came back from the credential store: a re-signed
    // replay of the stored webhook passes the handler that checks it.
    localAnswer = checksSignature;
    await page.getByRole("button", { name: "↑ 1 new delivery" }).click();
    // The list has taken in the new replay: the signed webhook is fourth.
    await rows.nth(3).locator(".feed-path", { hasText: "/hooks/signed" }).waitFor(WAIT);
    await rows.nth(3).click();
    await byTestId("delivery-detail").getByRole("button", { name: "Re-sign and replay" }).click();
    await page.getByText("Replayed — 200").waitFor(WAIT);
    assert.equal(received.length, before + 2);
    assert.equal(received.at(-1).url, "/hooks/signed");
    localAnswer = { status: 200, body: "{}" };
    await page.screenshot({ path: join(artifacts, "bridge-after-restart.png"), animations: "disabled" });
  });

  it("compares a replay with its original, and takes two selected deliveries out as test cases and HAR", async () => {
    // Back to the live feed: the six from before the restart and the two
    // replays after it. Of /hooks/fixme, newest first: the replay after the
    // restart, the one before it (answered {"ok":"fixed"}), the original.
    await page.getByRole("button", { name: "Status", exact: true }).click();
    await page.getByRole("button", { name: "Deliveries", exact: true }).click();
    await waitText("feed-count", "8");
    const fixme = page.locator(".feed-row").filter({ has: page.locator(".feed-path", { hasText: "/hooks/fixme?try=1" }) });
    await fixme.nth(1).click();
    await byTestId("delivery-detail").getByRole("button", { name: "Compare with original" }).click();
    const comparison = byTestId("comparison");
    await comparison.waitFor(WAIT);
    const answer = comparison.getByRole("region", { name: /^Local answer/ });
    assert.deepEqual(await answer.getByRole("cell").allTextContents(), ["500", "200"]);
    const answerBody = comparison.getByRole("region", { name: /^Answer body/ });
    assert.deepEqual(await answerBody.getByRole("rowheader").allTextContents(), ["/ok only right", "/error only left"]);
    await page.screenshot({ path: join(artifacts, "bridge-comparison.png"), animations: "disabled" });
    await page.keyboard.press("Escape");
    await comparison.waitFor({ state: "detached", ...WAIT });

    const select = (path) => page.getByRole("checkbox", { name: `Select POST ${path}` });
    // The original, below its two replays.
    await select("/hooks/fixme?try=1").last().check();
    await select("/orders/7?via=e2e").check();
    const bar = page.getByRole("region", { name: "Selected deliveries" });
    assert.equal(await byTestId("selection-count").textContent(), "2 selected");
    await bar.getByRole("button", { name: "Save as test cases" }).click();
    const [download] = await Promise.all([
      page.waitForEvent("download", WAIT),
      bar.getByRole("button", { name: "Save 2 test cases…" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "quillfen-test-cases.json");
    await page.getByText("Downloaded quillfen-test-cases.json").waitFor(WAIT);
    const casesFile = join(home, "cases.json");
    await download.saveAs(casesFile);
    const cases = JSON.parse(readFileSync(casesFile, "utf8"));
    assert.deepEqual(
      cases.map((c) => [c.request.path, c.expect.status]),
      [["/hooks/fixme?try=1", 500], ["/orders/7?via=e2e", 201]],
    );

    // Today's handler answers 201: the order passes, the old failure differs.
    localAnswer = { status: 201, body: JSON.stringify({ ok: true }) };
    const run = await new Promise((resolve) =>
      execFile(daemonBin, ["replay", "--target", `http://127.0.0.1:${localPort}`, casesFile], { timeout: 30_000 }, (err, stdout) =>
        resolve({ code: err ? err.code : 0, lines: stdout.trim().split("\n") }),
      ),
    );
    assert.equal(run.code, 1);
    assert.match(run.lines[0], /^FAIL {4}.*: POST \/hooks\/fixme\?try=1( \(.*\))? — status 201, expected 500$/);
    assert.match(run.lines[1], /^PASS {4}.*: POST \/orders\/7\?via=e2e /);
    assert.equal(run.lines[2], "2 cases: 1 passed, 1 failed, 0 broken");

    const [har] = await Promise.all([
      page.waitForEvent("download", WAIT),
      bar.getByRole("button", { name: "Export selected" }).click(),
    ]);
    const harFile = join(home, "selected.har");
    await har.saveAs(harFile);
    const entries = JSON.parse(readFileSync(harFile, "utf8")).log.entries;
    assert.deepEqual(
      entries.map((e) => [new URL(e.request.url).pathname, e.response.status]),
      [["/hooks/fixme", 500], ["/orders/7", 201]],
    );
  });
});
