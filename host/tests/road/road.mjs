// Drives the whole road: the page in Chromium, its bridge wired to the real
// host core through corvane-road-host, and a phone's requests made with curl
// against the server that core starts. Run inside a network namespace by
// run.sh.
//
//   node road.mjs HOST_BINARY WORK_DIR LAN_ADDRESS
import { spawn, execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { launchBrowser, servePage } from "../../../ui/e2e/harness.mjs";

const [hostBinary, work, lanAddress] = process.argv.slice(2);
const run = promisify(execFile);
const deadlineMs = 20_000;

// ---- The library the folder dialog hands over ------------------------------
const library = join(work, "library");
const albums = {
  "Blue Harbour": { "01 Tide Line.mp3": randomBytes(300_000), "cover.jpg": randomBytes(4_000) },
  "Copper Fields": { "01 Rust.flac": randomBytes(50_000), "02 Wheat.flac": randomBytes(60_000) },
  "Dust Road": { "01 Mile Marker.m4a": randomBytes(20_000), "liner notes.txt": Buffer.from("not for the phone") },
};
for (const [album, files] of Object.entries(albums)) {
  mkdirSync(join(library, album), { recursive: true });
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(library, album, name), bytes);
}
const syncable = (album) => Object.keys(albums[album]).filter((n) => !n.endsWith(".txt")).map((n) => `${album}/${n}`);

// ---- The host ---------------------------------------------------------------
const host = spawn(hostBinary, [library], { stdio: ["pipe", "pipe", "pipe", "pipe"] });
let hostOut = "";
let hostErr = "";
host.stdout.on("data", (d) => (hostOut += d));
host.stderr.on("data", (d) => (hostErr += d));
const toHost = (line) => host.stdin.write(line + "\n");

let page;
const scriptErrors = [];
// Scripts run in the page one after the other, in the order the host sent them.
let chain = Promise.resolve();
createInterface({ input: host.stdio[3] }).on("line", (script) => {
  chain = chain.then(() => page.evaluate(script).catch((error) => scriptErrors.push(`${script.slice(0, 80)}: ${error.message}`)));
});

// ---- Helpers ----------------------------------------------------------------
async function until(what, check) {
  const end = Date.now() + deadlineMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last.ok) return last;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what}: still ${JSON.stringify(last?.seen)} after ${deadlineMs} ms`);
}

async function servedPaths() {
  try {
    const { stdout } = await run("curl", ["-sS", "--max-time", "5", `http://${lanAddress}:41324/files`]);
    return JSON.parse(stdout).map((f) => f.path).sort();
  } catch (error) {
    return `no listing: ${error.message.split("\n")[0]}`;
  }
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const box = (name) => page.getByRole("treeitem", { name, exact: true }).getByRole("checkbox");

// ---- The road ---------------------------------------------------------------
let server;
let browser;
let failed;
const timer = setTimeout(() => {
  console.error("road: gave up after 120 s");
  process.exit(1);
}, 120_000);
try {
  server = await servePage();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.setDefaultTimeout(deadlineMs);
  await page.exposeFunction("__roadPost", (text) => toHost(text));
  await page.addInitScript(() => {
    window.corvane = { postMessage: (text) => window.__roadPost(text) };
  });
  toHost("#load");
  await page.goto(server.url);

  // The connection card shows the address the host found in the namespace.
  await page.getByText(lanAddress, { exact: true }).waitFor();
  console.log(`road: the page shows ${lanAddress}`);

  await page.getByRole("button", { name: "Select a source folder" }).click();
  await box("Copper Fields").waitFor();
  console.log("road: the chosen library is listed");

  await box("Blue Harbour").click();
  await box("Copper Fields").click();
  const both = [...syncable("Blue Harbour"), ...syncable("Copper Fields")].sort();
  await until("the phone's listing after ticking two albums", async () => {
    const seen = await servedPaths();
    return { ok: same(seen, both), seen };
  });
  console.log(`road: the phone lists ${both.length} files of the two albums`);

  const track = "Blue Harbour/01 Tide Line.mp3";
  const saved = join(work, "download.bin");
  const url = `http://${lanAddress}:41324/file/${track.split("/").map(encodeURIComponent).join("/")}`;
  await run("curl", ["-sS", "--fail", "--max-time", "10", "-o", saved, url]);
  if (!readFileSync(saved).equals(albums["Blue Harbour"]["01 Tide Line.mp3"])) throw new Error(`${track} came back different`);
  console.log(`road: ${track} downloads byte for byte`);

  await box("Copper Fields").click();
  const one = syncable("Blue Harbour").sort();
  await until("the phone's listing after unticking one album", async () => {
    const seen = await servedPaths();
    return { ok: same(seen, one), seen };
  });
  console.log("road: the phone's listing follows the unticked album");

  // The Help menu's update entry reaches the page as an event; this build's
  // host has no updater yet, and the page says so.
  toHost("#menu check_for_updates");
  await page.getByRole("status").filter({ hasText: "Updates can't be checked in this build yet." }).waitFor();
  console.log("road: the menu's update request reaches the page");

  if (!hostOut.includes("error shutting down old server: true\n")) throw new Error(`host output lacks the first restart line:\n${hostOut}`);
  if (scriptErrors.length > 0) throw new Error(`scripts failed in the page:\n${scriptErrors.join("\n")}`);
} catch (error) {
  failed = error;
} finally {
  clearTimeout(timer);
  await browser?.close().catch(() => {});
  await server?.close().catch(() => {});
  host.stdin.end();
  host.kill();
}
if (failed) {
  console.error(`road: FAILED: ${failed.message}`);
  console.error(`host stdout:\n${hostOut}\nhost stderr:\n${hostErr}`);
  process.exit(1);
}
console.log("road: 1 passed, 0 failed");
