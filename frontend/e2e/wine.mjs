// Running the Windows programs for real under Wine, in an X server of their
// own (Xvfb), with a Wine prefix of their own:
// - the address a program hands to the system to open in the default browser
//   is caught: Wine's ShellExecute opens web addresses with winebrowser,
//   which starts the host program named in the prefix's WineBrowser
//   "Browsers" setting; here that is a small script that writes the address
//   to a file instead of starting a browser;
// - the notification-area icons appear in Wine's own "Wine System Tray"
//   window (no tray manager runs on the X server), where a real X click
//   (xdotool) reaches a program's icon and its menu.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const here = import.meta.dirname;
export const linuxBuild = resolve(process.env.QUILLFEN_BUILD_DIR || resolve(here, "../../build"));
export const windowsBuild = resolve(process.env.QUILLFEN_WIN64_BUILD_DIR || resolve(here, "../../build-win64"));
export const desktopExe = join(windowsBuild, "desktop/quillfen-desktop.exe");
export const daemonExe = join(windowsBuild, "tools/daemon/quillfen-daemon.exe");
export const setupExe = join(windowsBuild, "quillfen-desktop-setup.exe");
export const relayBin = join(linuxBuild, "tools/relay/quillfen-relay");
// The tests' stand-in for the WebView2 runtime's client DLL
// (tests/windows/webview2_standin.cpp).
export const standInDll = join(windowsBuild, "tests/webview2-standin/EmbeddedBrowserWebView.dll");

const onPath = (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0;

/**
 * Why the Wine tests cannot run here, or false. They run when the Windows
 * build is named (QUILLFEN_WIN64_BUILD_DIR, as `make test-windows` does);
 * then its programs must be there: a build that lost one fails the tests
 * instead of skipping them.
 */
export function cannotRun(files) {
  if (!process.env.QUILLFEN_WIN64_BUILD_DIR) return "the Windows build is not named (make test-windows names it)";
  const missing = files.filter((f) => !existsSync(f));
  if (missing.length) throw new Error(`missing from the Windows build: ${missing.join(", ")}`);
  const tools = ["wine", "wineserver", "winepath", "Xvfb", "xdotool", "xwininfo"].filter((t) => !onPath(t));
  if (tools.length) return `missing tools: ${tools.join(", ")} (scripts/install-deps.sh)`;
  return false;
}

/**
 * The local server the deliveries are replayed to: answers every request
 * with 201 {"ok":true} and pushes {method, url, body} onto `received`.
 */
export async function startLocalServer(received) {
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      received.push({ method: req.method, url: req.url, body });
      res.writeHead(201, { "content-type": "application/json" });
      res.end(JSON.stringify({ ok: true }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server;
}

/**
 * quillfen-relay on loopback with the account dev@example.com / s3cret and
 * the endpoint "payments"; resolves with the process, its URL, and the
 * events it reports (pushed as they come).
 */
export async function startRelay() {
  const child = spawn(relayBin, ["--listen", "127.0.0.1:0", "--user", "dev@example.com:s3cret", "--endpoint", "payments"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve) => lines.once("line", (l) => resolve(JSON.parse(l).url)));
  const events = [];
  lines.on("line", (l) => events.push(JSON.parse(l)));
  return { child, url, events };
}

/** Polls `probe` until it gives a value (not undefined/false/null). */
export async function eventually(what, probe, timeoutMs = 180_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v !== undefined && v !== false && v !== null) return v;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

/** Runs a program to its end; resolves with its exit code and output. */
export function run(cmd, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.once("error", reject);
    child.once("exit", (code) => resolve({ code, out, err }));
  });
}

/** An X server of its own; resolves with its display name. */
export async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(":" + text.trim());
    });
    child.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  return { display, stop: () => child.kill("SIGTERM") };
}

/**
 * A Wine prefix of its own on `display`, whose web addresses go to a file.
 * `urls()` lists the addresses handed to the default browser so far.
 */
export async function makePrefix(display) {
  const root = mkdtempSync(join(tmpdir(), "quillfen-wine-"));
  const bin = join(root, "bin");
  const urlFile = join(root, "urls.txt");
  mkdirSync(bin);
  writeFileSync(urlFile, "");
  writeFileSync(join(bin, "quillfen-test-browser"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${urlFile}'\n`, {
    mode: 0o755,
  });
  const env = {
    ...process.env,
    WINEPREFIX: join(root, "prefix"),
    WINEDEBUG: "-all",
    // No Mono or Gecko installers on first start.
    WINEDLLOVERRIDES: "mscoree,mshtml=",
    DISPLAY: display,
    PATH: `${bin}:${process.env.PATH}`,
  };
  delete env.LOCALAPPDATA;
  const boot = await run("wineboot", ["-i"], env);
  if (boot.code !== 0) throw new Error(`wineboot failed: ${boot.err}`);
  const reg = await run(
    "wine",
    ["reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", "quillfen-test-browser", "/f"],
    env,
  );
  if (reg.code !== 0) throw new Error(`wine reg add failed: ${reg.err}`);
  await run("wineserver", ["-w"], env);

  const winPath = async (windowsPath) => (await run("winepath", ["-u", windowsPath], env)).out.trim();
  const folder = async (variable) => {
    const r = await run("wine", ["cmd", "/c", `echo %${variable}%`], env);
    return winPath(r.out.trim());
  };
  return {
    env,
    root,
    winPath,
    localAppData: await folder("LOCALAPPDATA"),
    profile: await folder("USERPROFILE"),
    urls: () => readFileSync(urlFile, "utf8").split("\n").filter(Boolean),
    reg: (args) => run("wine", ["reg", ...args], env),
    /**
     * Registers the stand-in runtime as an installed WebView2 runtime is
     * registered (scripts/wine-prefix.sh webview2-standin); it writes its
     * records to `folder` (a Linux path).
     */
    async installStandInRuntime(folder) {
      const r = await run("bash", [resolve(here, "../../scripts/wine-prefix.sh"), "webview2-standin", standInDll], env);
      if (r.code !== 0) throw new Error(`registering the stand-in runtime failed: ${r.err}`);
      env.QUILLFEN_STANDIN_DIR = (await run("winepath", ["-w", folder], env)).out.trim();
    },
    async remove() {
      await run("wineserver", ["-k"], env);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/** Starts a Windows program under Wine; `exited` resolves with its exit code. */
export function startWindowsProgram(exe, args, env) {
  const child = spawn("wine", [exe, ...args], { env, stdio: ["ignore", "ignore", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ?? code)));
  return { child, exited };
}

/** The "Wine System Tray" window: its X id and width, once it shows icons. */
export function trayWindow(env) {
  const r = spawnSync("xwininfo", ["-name", "Wine System Tray"], { env, encoding: "utf8" });
  if (r.status !== 0) return undefined;
  const id = /Window id: (0x[0-9a-f]+)/.exec(r.stdout)?.[1];
  const width = Number(/Width: (\d+)/.exec(r.stdout)?.[1]);
  const height = Number(/Height: (\d+)/.exec(r.stdout)?.[1]);
  const mapped = /Map State: IsViewable/.test(r.stdout);
  return id && mapped ? { id, width, height } : undefined;
}

/**
 * The icons the tray window shows, left to right, as the pixels of each
 * icon's square that differ from the tray's background (read from the X
 * server with ImageMagick's `import`).
 */
export function trayIcons(env) {
  const t = trayWindow(env);
  if (!t) return undefined;
  const r = spawnSync("import", ["-window", t.id, "-depth", "8", "rgb:-"], { env, maxBuffer: 1 << 22 });
  if (r.status !== 0 || r.stdout.length !== t.width * t.height * 3) return undefined;
  const px = (x, y) => {
    const i = (y * t.width + x) * 3;
    return [r.stdout[i], r.stdout[i + 1], r.stdout[i + 2]];
  };
  const background = px(t.width - 1, t.height - 1);
  const icons = [];
  for (let cell = 0; (cell + 1) * t.height <= t.width; cell++) {
    const pixels = [];
    for (let y = 0; y < t.height; y++) {
      for (let x = cell * t.height; x < (cell + 1) * t.height; x++) {
        const p = px(x, y);
        if (!near(p, background, 8)) pixels.push(p);
      }
    }
    if (!pixels.length) break;
    icons.push(pixels);
  }
  return icons;
}

/** Whether colour `p` is within `tolerance` of `q` in every channel. */
export const near = (p, q, tolerance = 40) => p.every((v, i) => Math.abs(v - q[i]) <= tolerance);
/** Whether an icon's pixels show the colour `rgb` (an icon is drawn in one colour). */
export const shows = (pixels, rgb) => pixels.filter((p) => near(p, rgb)).length >= 8;
export const GREY = [0x94, 0xa3, 0xb8];
export const BLUE = [0x4b, 0x8b, 0xf5];

// The tray menu, bottom to top: Quit, (separator), Open Quillfen, Start/Stop
// tunnel, (separator), the status line. Up from the bottom of the open menu
// skips the separators.
export const QUIT = ["Up", "Return"];
export const OPEN = ["Up", "Up", "Return"];

/**
 * Right-clicks tray icon number `index` (from 0, in the order the icons were
 * added) in the tray window, waits for the menu and picks an item with
 * `keys` (QUIT, OPEN).
 */
export async function trayMenu(env, index, keys) {
  const tray = await eventually("the tray window", () => trayWindow(env));
  const size = tray.height;
  const menusBefore = popupMenus(env);
  const x = String(Math.floor(size * index + size / 2));
  const y = String(Math.floor(size / 2));
  const click = spawnSync("xdotool", ["mousemove", "--window", tray.id, x, y, "click", "3"], { env });
  if (click.status !== 0) throw new Error("xdotool could not click the tray icon");
  // The menu takes the keyboard once it is open.
  await eventually("the tray menu", () => popupMenus(env) > menusBefore);
  const press = spawnSync("xdotool", ["key", "--delay", "50", ...keys], { env });
  if (press.status !== 0) throw new Error("xdotool could not press " + keys.join(" "));
}

/**
 * How many popup menus of the program are open: Wine shows a menu as an X
 * window without a name, of the program's class, larger than an icon.
 */
function popupMenus(env) {
  const r = spawnSync("xwininfo", ["-root", "-children"], { env, encoding: "utf8" });
  let count = 0;
  for (const m of r.stdout.matchAll(/\(has no name\): \("quillfen-desktop\.exe" "[^"]*"\)\s+(\d+)x(\d+)/g)) {
    if (Number(m[1]) > 24 && Number(m[2]) > 24) count += 1;
  }
  return count;
}
