// quillfen-desktop-setup.exe under Wine: a silent install for the current
// user (files, Start-menu shortcut, Uninstall entry), the installed program
// starts and registers launch at login from its page, and a silent uninstall
// leaves only the user's settings and credentials behind.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import {
  QUIT,
  cannotRun,
  eventually,
  makePrefix,
  run,
  setupExe,
  standInDll,
  startWindowsProgram,
  startXvfb,
  trayMenu,
} from "./wine.mjs";

const skip = cannotRun([setupExe, standInDll]);
const UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillfenDesktop";
const RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

describe("quillfen-desktop-setup.exe under Wine", { skip }, () => {
  let x;
  let wine;
  let work;
  let installDir;
  let shortcut;
  let settingsFile;
  let credentialsFile;

  before(async () => {
    x = await startXvfb();
    wine = await makePrefix(x.display);
    work = mkdtempSync(join(tmpdir(), "quillfen-setup-"));
    installDir = join(wine.localAppData, "Programs", "Quillfen Desktop");
    const appData = (await run("wine", ["cmd", "/c", "echo %APPDATA%"], wine.env)).out.trim();
    shortcut = join(await wine.winPath(appData), "Microsoft/Windows/Start Menu/Programs/Quillfen Desktop.lnk");
    // The user's own files from before: settings and a stored session.
    settingsFile = join(wine.localAppData, "qf", "desktop.json");
    credentialsFile = join(wine.profile, ".config", "qf", "credentials.json");
    mkdirSync(join(wine.localAppData, "qf"), { recursive: true });
    mkdirSync(join(wine.profile, ".config", "qf"), { recursive: true });
    writeFileSync(settingsFile, JSON.stringify({ host: "127.0.0.1", port: 9, autoStart: false }));
    writeFileSync(credentialsFile, JSON.stringify({ access_token: "a", refresh_token: "r" }));
  });

  after(async () => {
    await wine?.remove();
    x?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("installs silently for the current user", async () => {
    const setup = join(work, "quillfen-desktop-setup.exe");
    copyFileSync(setupExe, setup);
    chmodSync(setup, 0o755);
    const r = await run("wine", [setup, "/S"], wine.env);
    assert.equal(r.code, 0, r.err);
    await run("wineserver", ["-w"], wine.env);

    assert.deepEqual(readdirSync(installDir).sort(), ["quillfen-daemon.exe", "quillfen-desktop.exe", "uninstall.exe"]);
    assert.ok(existsSync(shortcut), "Start-menu shortcut");
    const key = await wine.reg(["query", UNINSTALL_KEY]);
    assert.equal(key.code, 0, "Uninstall entry");
    const windowsDir = (await run("winepath", ["-w", installDir], wine.env)).out.trim();
    assert.match(key.out, /DisplayName\s+REG_SZ\s+Quillfen Desktop/);
    assert.match(key.out, /DisplayVersion\s+REG_SZ\s+1\.0\.0/);
    assert.ok(key.out.includes(`UninstallString    REG_SZ    "${windowsDir}\\uninstall.exe"`), key.out);
    assert.ok(key.out.includes(`QuietUninstallString    REG_SZ    "${windowsDir}\\uninstall.exe" /S`), key.out);
  });

  it("the installed program starts, and turns launch at login on from its page", async () => {
    const program = startWindowsProgram(join(installDir, "quillfen-desktop.exe"), [], wine.env);
    const url = await eventually("the page's address", () => wine.urls().at(-1));
    const browser = await launch();
    try {
      const page = await browser.context.newPage();
      await page.goto(url);
      await page.waitForFunction(() => window.quillfen?.App, null, { timeout: 60_000 });
      await page.evaluate(() => window.quillfen.App.SetAutoStart(true));
    } finally {
      await browser.close();
    }
    const value = await wine.reg(["query", RUN_KEY, "/v", "QuillfenDesktop"]);
    assert.equal(value.code, 0, "the Run value exists");
    assert.match(value.out, /QuillfenDesktop\s+REG_SZ\s+"[^"]*\\quillfen-desktop\.exe"/);
    await trayMenu(wine.env, 0, QUIT);
    assert.equal(await program.exited, 0);
    await run("wineserver", ["-w"], wine.env);
  });

  // The installer holds no loader DLL (the file list above): the installed
  // program finds the runtime registered in the prefix itself. The runtime is
  // the tests' stand-in (tests/windows/webview2_standin.cpp), which writes
  // down what the program asks of it.
  it("the installed program opens its web view window through the runtime registered in the prefix", async () => {
    const records = join(work, "standin");
    mkdirSync(records);
    await wine.installStandInRuntime(records);
    const program = startWindowsProgram(join(installDir, "quillfen-desktop.exe"), [], wine.env);
    const calls = () =>
      existsSync(join(records, "calls.txt"))
        ? readFileSync(join(records, "calls.txt"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
        : [];
    const document = await eventually("the page served to the web view", () =>
      calls().find((c) => c.call === "document"),
    );
    assert.equal(document.answer.status, 200);
    assert.equal(document.answer.uri, "https://app.quillfen.invalid/");
    assert.ok(calls().some((c) => c.call === "CreateWebViewEnvironmentWithOptionsInternal"));
    await eventually("the program's window", () => {
      const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Quillfen Desktop$"], {
        env: wine.env,
        encoding: "utf8",
      });
      return r.stdout.trim() !== "";
    });
    await trayMenu(wine.env, 0, QUIT);
    assert.equal(await program.exited, 0);
    await run("wineserver", ["-w"], wine.env);
  });

  it("uninstalls silently and keeps only the settings, credentials and delivery history", async () => {
    const r = await run("wine", [join(installDir, "uninstall.exe"), "/S"], wine.env);
    assert.equal(r.code, 0, r.err);
    // The uninstaller runs from a copy of itself: wait for every program.
    await run("wineserver", ["-w"], wine.env);

    assert.ok(!existsSync(installDir), "program folder removed");
    assert.ok(!existsSync(shortcut), "shortcut removed");
    assert.notEqual((await wine.reg(["query", UNINSTALL_KEY])).code, 0, "Uninstall entry removed");
    assert.notEqual((await wine.reg(["query", RUN_KEY, "/v", "QuillfenDesktop"])).code, 0, "Run value removed");
    // The web view's cache goes; the delivery history beside it is the user's and stays.
    assert.ok(!existsSync(join(wine.localAppData, "Quillfen Desktop", "WebView2")), "web view cache removed");
    assert.ok(existsSync(join(wine.localAppData, "Quillfen Desktop", "history.db")), "history kept");
    assert.equal(JSON.parse(readFileSync(settingsFile, "utf8")).autoStart, true, "settings kept");
    assert.equal(JSON.parse(readFileSync(credentialsFile, "utf8")).refresh_token, "r", "credentials kept");
  });
});
