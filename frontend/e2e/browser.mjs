// Debian's Chromium, headless, with a new empty profile; never downloads a browser.
import { existsSync, mkdirSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { serveDir } from "./server.mjs";

export const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

export async function launch({ width = 960, height = 640 } = {}) {
  const profile = await mkdtemp(join(tmpdir(), "quillfen-page-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width, height },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// The built page (frontend/dist) served on loopback and a 960 x 640 browser
// whose page fails the test on any script error. The caller navigates, so it
// can install a clock first.
export async function openBuiltPage(dist, artifacts) {
  if (!existsSync(join(dist, "index.html"))) throw new Error("frontend/dist is missing: run `npm run build` first");
  mkdirSync(artifacts, { recursive: true });
  const server = await serveDir(dist);
  const browser = await launch({ width: 960, height: 640 });
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.on("pageerror", (err) => {
    throw new Error(`page error: ${err.message}`);
  });
  return { server, browser, page };
}
