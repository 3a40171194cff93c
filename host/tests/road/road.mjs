// Drives the whole road: the page in Chromium, its bridge wired to the real
// host core through corvane-road-host, and a phone's requests made with curl
// against the server that core starts. Then an update: a package made by
// scripts/release with a key made here, offered by an HTTPS feed on
// loopback, installed through the page's own update flow. Run inside a
// network namespace by run.sh.
//
//   node road.mjs HOST_BINARY WORK_DIR LAN_ADDRESS
import { spawn, execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { launchBrowser, servePage } from "../../../ui/e2e/harness.mjs";

const [hostBinary, work, firstAddress] = process.argv.slice(2);
// Where the phone finds the app; it moves when the network does.
let lanAddress = firstAddress;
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

// ---- An installed copy, and a feed that offers the next version -------------
const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const updates = join(work, "updates");
const www = join(updates, "www");
mkdirSync(join(www, "sync"), { recursive: true });
await run("bash", [join(repo, "host/tests/update/make_fixtures.sh"), updates]);
// Stand-ins for the application: each says which version it is.
const program = (version) => `#!/bin/sh\necho "${version} $*" > "$CORVANE_TEST_MARKER"\n`;
const installation = join(work, "apps", "Corvane Sync");
mkdirSync(installation, { recursive: true });
writeFileSync(join(installation, "CorvaneSync"), program("3.11.0"), { mode: 0o755 });
writeFileSync(join(installation, "corvane-sync.installation"), "3.11.0\nCorvaneSync\n");
// The folders beside the installation and what each holds ("file" for the
// updater's own marks, such as the trial mark).
const installed = () =>
  Object.fromEntries(
    readdirSync(join(work, "apps"), { withFileTypes: true })
      .sort((a, b) => (a.name < b.name ? -1 : 1))
      .map((e) => [e.name, e.isDirectory() ? readdirSync(join(work, "apps", e.name)).sort() : "file"]),
  );
const before = installed();

const feedServer = spawn("python3", [join(repo, "host/tests/update/feed_server.py"), www, join(updates, "server.pem"), join(updates, "server.key")],
  { stdio: ["ignore", "pipe", "inherit"] });
const feedPort = await new Promise((resolve, reject) => {
  createInterface({ input: feedServer.stdout }).once("line", (line) => resolve(Number(line)));
  feedServer.once("exit", (code) => reject(new Error(`the feed server ended with ${code}`)));
});
const newProgram = join(updates, "next-version.sh");
writeFileSync(newProgram, program("3.12.0"), { mode: 0o755 });
const notes = "Faster scans of large libraries";
await run(join(repo, "scripts/release"), ["--version", "3.12.0", "--secret-key", join(updates, "trusted.key"),
  "--base-url", `https://127.0.0.1:${feedPort}/sync`, "--executable", newProgram, "--notes", notes, "--out", join(www, "sync")]);
const packageFile = readdirSync(join(www, "sync")).find((n) => n.endsWith(".tar.gz"));
const packageSize = statSync(join(www, "sync", packageFile)).size;

// ---- The host ---------------------------------------------------------------
const host = spawn(hostBinary, [library, `https://127.0.0.1:${feedPort}/sync/update.json`, join(updates, "trusted.pub"),
  join(updates, "ca.pem"), installation], { stdio: ["pipe", "pipe", "pipe", "pipe"] });
let hostOut = "";
let hostErr = "";
host.stdout.on("data", (d) => (hostOut += d));
host.stderr.on("data", (d) => (hostErr += d));
const toHost = (line) => host.stdin.write(line + "\n");

let page;
const scriptErrors = [];
const consoleLines = [];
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
// The box answers the pointer; the row itself carries the ticked state.
const box = (name) => page.getByRole("treeitem", { name, exact: true }).locator(".cv-check__box");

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
  page.on("console", (message) => consoleLines.push(message.text()));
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

  // The Next step card follows the phone: its address and the finished file.
  const phoneCard = page.getByRole("list", { name: "Phones" }).getByRole("listitem");
  await until("the card to show the phone's finished download", async () => {
    const seen = (await phoneCard.allInnerTexts()).join(" | ");
    return { ok: seen.includes(lanAddress) && seen.includes("1 file,"), seen };
  });
  console.log(`road: the card shows the phone: ${(await phoneCard.allInnerTexts()).join(" | ")}`);

  await box("Copper Fields").click();
  const one = syncable("Blue Harbour").sort();
  await until("the phone's listing after unticking one album", async () => {
    const seen = await servedPaths();
    return { ok: same(seen, one), seen };
  });
  console.log("road: the phone's listing follows the unticked album");

  // Unticked means not shared: the album's files are not found by either
  // download route, while the ticked one's still are.
  const fileUrl = (path) => `http://${lanAddress}:41324/file/${path.split("/").map(encodeURIComponent).join("/")}`;
  const byPathUrl = (path) => `http://${lanAddress}:41324/file-by-path?path=${encodeURIComponent(path)}`;
  const status = async (url) =>
    (await run("curl", ["-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url])).stdout;
  const unticked = syncable("Copper Fields")[0];
  for (const url of [fileUrl(unticked), byPathUrl(unticked)]) {
    const got = await status(url);
    if (got !== "404") throw new Error(`${url} answered ${got} for a file the user did not tick`);
  }
  if ((await status(byPathUrl(track))) !== "200") throw new Error(`${track} is no longer served`);
  console.log(`road: ${unticked} of the unticked album is not found by either route`);

  // A new lease: the address moves. The page's card and the phone follow.
  const oldAddress = lanAddress;
  const movedAt = Date.now();
  await run("ip", ["addr", "del", `${oldAddress}/24`, "dev", "en0"]);
  lanAddress = oldAddress.replace(/\.\d+$/, ".11");
  await run("ip", ["addr", "add", `${lanAddress}/24`, "dev", "en0"]);
  await page.getByText(`Now sharing on ${lanAddress}`).waitFor();
  await page.getByText(lanAddress, { exact: true }).waitFor();
  await until("the phone's listing on the new address", async () => {
    const seen = await servedPaths();
    return { ok: same(seen, one), seen };
  });
  console.log(`road: the address moved to ${lanAddress}; the card shows it and the phone lists the same album there after ${Date.now() - movedAt} ms`);

  // The page's check at start found the offer; the question was answered
  // "Later", and nothing changed.
  await until("the start-up check's offer to be declined", async () =>
    ({ ok: consoleLines.includes("skipped update 3.12.0"), seen: consoleLines.slice(-3) }));
  if (!hostErr.includes("Latest version: 3.12.0") || !hostErr.includes(notes)) throw new Error("the question did not show the offer");
  if (!same(installed(), before)) throw new Error(`a declined update changed the installation: ${JSON.stringify(installed())}`);
  console.log("road: the check at start offered 3.12.0, and \"Later\" left the installation alone");

  // The Help menu's update entry reaches the page as an event; this time
  // the question is answered "Install Update".
  toHost("#answer ok");
  toHost("#menu check_for_updates");
  await until("the relaunch after the install", async () =>
    ({ ok: hostErr.includes("road: relaunch asked"), seen: consoleLines.slice(-3) }));
  for (const line of [`started downloading ${packageSize} bytes`, `downloaded ${packageSize} from ${packageSize}`, "download finished", "update installed"]) {
    if (!consoleLines.includes(line)) throw new Error(`the page never logged "${line}":\n${consoleLines.join("\n")}`);
  }
  const marker = join(work, "marker");
  await run(join(installation, "CorvaneSync"), ["--started-by-test"], { env: { ...process.env, CORVANE_TEST_MARKER: marker } });
  if (readFileSync(marker, "utf8") !== "3.12.0 --started-by-test\n") throw new Error(`the installed program says ${readFileSync(marker, "utf8")}`);
  const after = installed();
  // The old version waits beside the new one until the new one has started;
  // until then the new one is on trial.
  const expected = {
    ".Corvane Sync.previous": before["Corvane Sync"],
    ".Corvane Sync.trial": "file",
    "Corvane Sync": before["Corvane Sync"],
  };
  if (!same(after, expected)) throw new Error(`after the install the folders hold ${JSON.stringify(after)}`);
  console.log(`road: the menu's check installed 3.12.0 (${packageSize} bytes, with progress) and asked for the relaunch`);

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
  feedServer.kill();
}
if (failed) {
  console.error(`road: FAILED: ${failed.message}`);
  console.error(`host stdout:\n${hostOut}\nhost stderr:\n${hostErr}`);
  process.exit(1);
}
console.log("road: 1 passed, 0 failed");
