// Serves the built page on loopback and drives Debian's Chromium through
// playwright-core. Shared by the end-to-end tests, the benchmark and the
// screenshot script. Nothing is downloaded: the browser is the system one.
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { preview } from "vite";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const uiRoot = join(here, "..");
export const fakeHostPath = join(here, "fake-host.js");

const CHROMIUM = process.env.CORVANE_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Serves ui/dist on 127.0.0.1 at a free port. */
export async function servePage() {
  if (!existsSync(join(uiRoot, "dist", "index.html"))) {
    throw new Error("ui/dist is missing: run `npm run build` first");
  }
  const server = await preview({
    root: uiRoot,
    logLevel: "error",
    configFile: join(uiRoot, "vite.config.ts"),
    preview: { host: "127.0.0.1", port: 0, strictPort: false, open: false },
  });
  const address = server.httpServer.address();
  return {
    url: `http://127.0.0.1:${address.port}/`,
    close: () => new Promise((resolve) => server.httpServer.close(() => resolve())),
  };
}

/**
 * A fresh browser with its own throw-away profile. `bypassCSP` lets the fake
 * host run its answer as a script, as the desktop host does through the web
 * view (which no page policy governs); the page's own policy forbids that.
 */
export async function launchBrowser({ bypassCSP = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "corvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    bypassCSP,
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    locale: "en-US",
    timezoneId: "UTC",
    permissions: ["clipboard-read", "clipboard-write"],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the page in a new tab with the fake host installed.
 * `storage` is put into localStorage before the page's own script runs;
 * `folderState` is how the fake host finds every folder pushed to it.
 */
export async function openConsole(
  context,
  url,
  { answers = {}, storage = {}, folderState, colorScheme, reducedMotion, initScripts = [], clock = false } = {},
) {
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  // The page's timers then run only when the test moves the clock on.
  if (clock) await page.clock.install();
  if (colorScheme || reducedMotion) await page.emulateMedia({ colorScheme, reducedMotion });
  await page.addInitScript(
    ({ answers, storage, folderState }) => {
      window.__fakeHostConfig = { answers, folderState };
      // Only on the first load of this tab, so that a reload sees what the
      // page itself stored.
      if (!sessionStorage.getItem("__seeded")) {
        localStorage.clear();
        for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
        sessionStorage.setItem("__seeded", "1");
      }
    },
    { answers, storage, folderState },
  );
  for (const script of initScripts) await page.addInitScript(script);
  await page.addInitScript({ path: fakeHostPath });
  await page.goto(url);
  return page;
}

/** A small library of the shape the host lists. */
export const sampleFiles = [
  { path: "Abba/Gold/01 Dancing Queen.flac", size: 31_400_000, last_modified: 1_700_000_000_000 },
  { path: "Abba/Gold/02 Knowing Me.flac", size: 28_100_000, last_modified: 1_700_000_100_000 },
  { path: "Abba/Gold/cover.jpg", size: 412_000, last_modified: 1_690_000_000_000 },
  { path: "Kabul Dreams/Bazaar/Intro.mp3", size: 6_200_000, last_modified: 1_650_000_000_000 },
  { path: "Kabul Dreams/Bazaar/Intro.lrc", size: 1_400, last_modified: 1_650_000_000_000 },
  { path: "Lab Sessions/2019/Take 1.wav", size: 52_000_000, last_modified: 1_560_000_000_000 },
  { path: "Lab Sessions/2019/Take 2.wav", size: 48_500_000, last_modified: 1_560_100_000_000 },
  { path: "Zappa/Apostrophe/Cosmik Debris.m4a", size: 9_800_000, last_modified: 1_600_000_000_000 },
  { path: "loose single.mp3", size: 4_000_000, last_modified: 1_710_000_000_000 },
];
