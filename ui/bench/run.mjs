// Console benchmark: the built page in Debian's Chromium with a fake host that
// lists 100,000 files in about 5,000 folders. Every figure is measured inside
// the page with performance.now(), up to the first frame painted after the
// change (requestAnimationFrame, then a task: that task runs after the paint).
//
//   node bench/run.mjs [--runs N]     (after `npm run build`)
//
// Prints the figures against their targets; writes bench/out/results.json.
//
// The list arrives as the desktop host sends it: a script that hands the JSON
// text to the page as a string. "List arrival" is the moment that script has
// decoded it (the page holds the list); the decoding itself, which the
// transport costs, is printed on its own line and with the total.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, openConsole, servePage, uiRoot } from "../e2e/harness.mjs";

const runsArg = process.argv.indexOf("--runs");
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 3;

const ARTISTS = 100;
const ALBUMS = 50;
const BIG_FOLDER = 1000;

/**
 * 100 artists × 50 albums (5,100 folders). The first album of the first
 * artist holds 1,000 files; the others 19 or 20, for 100,000 files in all.
 * Runs in the page, before the console's own script.
 */
function generateLibrary({ ARTISTS, ALBUMS, BIG_FOLDER }) {
  const pad = (n, width) => String(n).padStart(width, "0");
  const files = [];
  let album = 0;
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  for (let a = 1; a <= ARTISTS; a++) {
    for (let b = 1; b <= ALBUMS; b++) {
      const big = a === 1 && b === 1;
      const name = big ? "Complete Sessions" : `Album ${pad(b, 2)}`;
      const tracks = big ? BIG_FOLDER : album++ < 980 ? 19 : 20;
      for (let t = 1; t <= tracks; t++) {
        files.push({
          path: `Artist ${pad(a, 3)}/${name}/${pad(t, 4)} Track ${t}.flac`,
          size: 3_000_000 + (next() % 57_000_000),
          last_modified: (1_500_000_000 + (next() % 200_000_000)) * 1000,
        });
      }
    }
  }
  window.__fakeHostFilesJson = JSON.stringify(files);
  window.__libraryFileCount = files.length;
}

// In-page helpers, installed before the console starts.
function pageHelpers() {
  window.__afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  /** Resolves once `test()` holds after a DOM change, then after the next paint. */
  window.__whenPainted = (test) =>
    new Promise((resolve) => {
      const check = () => {
        if (!test()) return false;
        observer.disconnect();
        window.__afterPaint().then(() => resolve(performance.now()));
        return true;
      };
      const observer = new MutationObserver(check);
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      check();
    });
  window.__name = (row) => row.querySelector(".cv-check__label").textContent;
  window.__row = (name) => [...document.querySelectorAll('[role="treeitem"]')].find((row) => window.__name(row) === name) ?? null;
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor((sorted.length - 1) / 2)];
  return { median, max: sorted[sorted.length - 1], min: sorted[0], samples: values.map((v) => Math.round(v * 10) / 10) };
};

async function measureRun(context, url) {
  const page = await openConsole(context, url, {
    storage: { path: JSON.stringify("/Volumes/Media/Library") },
    initScripts: [{ content: `(${generateLibrary})(${JSON.stringify({ ARTISTS, ALBUMS, BIG_FOLDER })}); (${pageHelpers})();` }],
    reducedMotion: "reduce",
  });
  page.setDefaultTimeout(60_000);

  // 1. The list's arrival to the painted tree.
  const load = await page.evaluate(async () => {
    const painted = await window.__whenPainted(() => window.__row("Artist 001") !== null);
    const host = window.__fakeHost;
    return {
      ms: painted - host.listDecodedAt,
      decodeMs: host.listDecodedAt - host.listDeliveredAt,
      totalMs: painted - host.listDeliveredAt,
      files: window.__libraryFileCount,
    };
  });
  const countText = await page.locator(".cv-library__count").innerText();

  // 2. A top-level folder's check box to the repaint, alternating on and off.
  // With the whole library selected, a click selects that folder alone and
  // every other row turns unchecked; the next click selects everything again.
  const toggles = await page.evaluate(async () => {
    const times = [];
    for (let i = 0; i < 20; i++) {
      const box = window.__row(i % 4 < 2 ? "Artist 001" : "Artist 003").querySelector(".cv-check__box");
      const witness = window.__row("Artist 002");
      const before = witness.getAttribute("aria-checked");
      await window.__afterPaint();
      const start = performance.now();
      box.click();
      const end = await window.__whenPainted(() => witness.getAttribute("aria-checked") !== before);
      times.push(end - start);
    }
    return times;
  });

  // 3. Opening a folder of 1,000 files (its artist is opened first, unmeasured).
  const opens = await page.evaluate(async () => {
    window.__row("Artist 001").querySelector(".cv-row__chevron").click();
    await window.__whenPainted(() => window.__row("Complete Sessions") !== null);
    const times = [];
    for (let i = 0; i < 5; i++) {
      await window.__afterPaint();
      const chevron = window.__row("Complete Sessions").querySelector(".cv-row__chevron");
      const start = performance.now();
      chevron.click();
      const end = await window.__whenPainted(() => window.__row("0001 Track 1.flac") !== null);
      times.push(end - start);
      window.__row("Complete Sessions").querySelector(".cv-row__chevron").click();
      await window.__whenPainted(() => window.__row("0001 Track 1.flac") === null);
    }
    window.__row("Artist 001").querySelector(".cv-row__chevron").click();
    await window.__whenPainted(() => window.__row("Complete Sessions") === null);
    return times;
  });

  // 4. Typing a filter term, one keystroke at a time, each to the repaint.
  const typing = await page.evaluate(async () => {
    const input = document.querySelector('input[placeholder="Filter files..."]');
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const times = [];
    for (const term of ["Artist 05", "Artist 1"]) {
      for (let i = 1; i <= term.length; i++) {
        const text = term.slice(0, i);
        await window.__afterPaint();
        const start = performance.now();
        setValue.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        const end = await window.__whenPainted(() => {
          if (input.value !== text) return false;
          if (text.length < 2) return true;
          const rows = [...document.querySelectorAll('[role="treeitem"][aria-level="1"]')];
          return rows.length > 0 && rows.every((row) => window.__name(row).includes(text));
        });
        times.push(end - start);
      }
      setValue.call(input, "");
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await window.__afterPaint();
    }
    return times;
  });

  await page.close();
  return { load, countText, toggles, opens, typing };
}

const server = await servePage();
// The listing arrives as the host's script with the JSON inline.
const browser = await launchBrowser({ bypassCSP: true });
const runs = [];
try {
  for (let i = 0; i < RUNS; i++) runs.push(await measureRun(browser.context, server.url));
} finally {
  await browser.close();
  await server.close();
}

const figures = [
  { name: "list arrival → painted tree", target: 300, ...stats(runs.map((r) => r.load.ms)) },
  { name: "  before it: decoding the host's answer", target: undefined, ...stats(runs.map((r) => r.load.decodeMs)) },
  { name: "  both: answer script start → painted", target: undefined, ...stats(runs.map((r) => r.load.totalMs)) },
  { name: "top-level folder check box → repaint", target: 50, ...stats(runs.flatMap((r) => r.toggles)) },
  { name: "open a folder of 1,000 files → repaint", target: 100, ...stats(runs.flatMap((r) => r.opens)) },
  { name: "filter keystroke → repaint", target: 50, ...stats(runs.flatMap((r) => r.typing)) },
];

const load = (await import("node:os")).loadavg()[0].toFixed(2);
console.log(
  `Console benchmark: ${runs[0].load.files.toLocaleString("en-US")} files, ${ARTISTS * ALBUMS + ARTISTS} folders, ${RUNS} page loads (load average ${load})`,
);
console.log(`  library count pill after load: ${runs[0].countText}`);
for (const f of figures) {
  const verdict = f.target === undefined ? "" : `, target ≤ ${f.target} ms: ${f.median <= f.target ? "within" : "OVER"}`;
  console.log(
    `  ${f.name.padEnd(42)} median ${f.median.toFixed(1).padStart(6)} ms   max ${f.max.toFixed(1).padStart(6)} ms   (n=${f.samples.length}${verdict})`,
  );
}
const out = join(uiRoot, "bench", "out");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "results.json"), JSON.stringify({ date: new Date().toISOString(), figures }, null, 2));
