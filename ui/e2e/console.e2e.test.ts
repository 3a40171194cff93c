import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { BrowserContext, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, openConsole, sampleFiles, servePage } from "./harness.mjs";

type Call = { cmd: string; args?: Record<string, unknown>; at: number };

let server: Awaited<ReturnType<typeof servePage>>;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let context: BrowserContext;

beforeAll(async () => {
  server = await servePage();
  browser = await launchBrowser();
  context = browser.context;
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const calls = (page: Page, cmd: string): Promise<Call[]> =>
  page.evaluate((cmd) => (window as unknown as { __fakeHost: { calls: Call[] } }).__fakeHost.calls.filter((c) => c.cmd === cmd), cmd);

const emit = (page: Page, event: string) =>
  page.evaluate((event) => (window as unknown as { __fakeHost: { emit(e: string): void } }).__fakeHost.emit(event), event);

// The page handles an event only once the host has confirmed the
// subscription. Holding that answer and releasing it from the test makes the
// moment known: the page registers its handler in the same task.
const heldListen = { ok: true, value: 1, hold: true };
// The page subscribes to more than one event; all are confirmed at once,
// once the update check's is among them.
const subscribed = async (page: Page) => {
  await page.waitForFunction(() =>
    (window as any).__fakeHost.calls.some((c: Call) => c.cmd === "event.listen" && c.args?.event === "check-for-updates"),
  );
  expect(
    await page.evaluate(() => {
      let released = 0;
      while ((window as any).__fakeHost.release("event.listen", true, released + 1)) released++;
      return released;
    }),
  ).toBeGreaterThan(0);
};

// Until the entrances have run their course: a card still rising or fading
// in measures and reads wrong. The spinner turns for ever and is left out.
const animationsDone = (page: Page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getTiming().iterations !== Infinity)
        .map((animation) => animation.finished.catch(() => undefined)),
    ),
  );

// What the fake host shares, changed as the host would and published as
// "share-changed".
const publish = (page: Page, changes: Record<string, unknown>) =>
  page.evaluate((c) => (window as any).__fakeHost.publish(c), changes);
// The page follows the share once it asks for its state: it subscribed first.
const followsShare = (page: Page) => page.waitForFunction(() => (window as any).__fakeHost.calls.some((c: Call) => c.cmd === "get_share_state"));
// The toasts' words, without their icons.
const toasts = (page: Page) => page.locator('.cv-toast [role="status"]').allInnerTexts();
// Until the page has drawn what it holds now: a frame, then the task after it.
const drawn = (page: Page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
const noAddress = "Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.";
const portTaken =
  "Could not start local sharing on 192.168.1.20:41324 because another program is using that port. Quit that program and try again.";

const withLibrary = { list_files: { ok: true, value: sampleFiles } };
const storedRoot = { path: JSON.stringify("/Users/ada/Music") };
const row = (page: Page, name: string) => page.getByRole("treeitem", { name, exact: true });
// The box answers the pointer; the row carries the state.
const tick = (page: Page, name: string) => row(page, name).locator(".cv-check__box").click();
const checked = (page: Page, name: string) => row(page, name).getAttribute("aria-checked");
// 20,000 files, made in the page as the fake host's answer: "Archive" holds
// 1,500 of them, "Artist 0" to "Artist 184" 100 each.
const largeLibrary = `{
  const files = [];
  for (let i = 0; i < 1500; i++) files.push({ path: "Archive/Live/Take " + i + ".mp3", size: 1000, last_modified: 0 });
  for (let a = 0; a < 185; a++)
    for (let t = 0; t < 100; t++) files.push({ path: "Artist " + a + "/Album/Track " + t + ".mp3", size: 1000, last_modified: 0 });
  window.__fakeHostConfig.answers.list_files = { ok: true, value: files };
}`;
const lastPush = (page: Page) =>
  page.evaluate(() => (window as any).__fakeHost.calls.filter((c: Call) => c.cmd === "set_paths").at(-1)?.args);

describe("start and push", () => {
  it("without a stored root asks for a folder at once, never indexes, and calls no push", async () => {
    // Notes whether the spinner's words ever reach the page, however briefly.
    const watch = `new MutationObserver(() => {
      if (document.documentElement.textContent.includes("Indexing your library...")) window.__indexed = true;
    }).observe(document, { subtree: true, childList: true, characterData: true });`;
    // A browser of its own: the clock moved here is the whole browser's, and
    // the tests that follow time their pages from the start.
    const own = await launchBrowser();
    try {
      const page = await openConsole(own.context, server.url, { clock: true, initScripts: [{ content: watch }] });
      const library = page.getByRole("main");
      await library.getByRole("heading", { name: "Start by choosing your music folder" }).waitFor();
      await expect(library.innerText()).resolves.toContain(
        "Its files show up here, and you pick what your phone gets. Nothing is shared until you choose one.",
      );
      // Past the quiet time after which a stored root would be pushed.
      await page.clock.runFor(3000);
      await drawn(page);
      expect(await page.evaluate(() => (window as any).__indexed ?? false)).toBe(false);
      await expect(library.getByRole("button", { name: "Choose a folder" }).isVisible()).resolves.toBe(true);
      await expect(page.locator(".cv-library__count").innerText()).resolves.toBe("0 files");
      // No folder, so no line about what it shares.
      await expect(page.locator(".cv-library__scope").count()).resolves.toBe(0);
      await expect(page.getByRole("group", { name: "Total Size" }).innerText()).resolves.toContain("0 B");
      const source = page.getByRole("group", { name: "Source Directory" });
      await expect(source.innerText()).resolves.toMatch(/Not selected\s*Change$/);
      await expect(page.getByRole("button", { name: "Select a source folder" }).isVisible()).resolves.toBe(true);
      await expect(page.getByRole("treeitem").count()).resolves.toBe(0);
      expect(await calls(page, "set_paths")).toEqual([]);
      expect((await calls(page, "get_hostname")).length).toBe(1);
      const order = (await page.evaluate(() => (window as any).__fakeHost.calls.map((c: Call) => c.cmd))) as string[];
      expect(order.indexOf("get_ip_address")).toBeGreaterThan(order.indexOf("get_hostname"));
    } finally {
      await own.close();
    }
  });

  it("pushes a stored root and selection once, about 2000 ms after start, then lists the files", async () => {
    const presets = { presets: [{ name: "Default", selectedNodes: ["Abba/"] }], currentPresetName: "Default" };
    const page = await openConsole(context, server.url, {
      answers: withLibrary,
      storage: { ...storedRoot, presets: JSON.stringify(presets) },
    });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    await page.waitForTimeout(2500);
    const pushes = await calls(page, "set_paths");
    expect(pushes).toHaveLength(1);
    expect(pushes[0].args).toEqual({ path: "/Users/ada/Music", selectedRoots: ["Abba/"] });
    expect(pushes[0].at).toBeGreaterThanOrEqual(1900);
    expect(pushes[0].at).toBeLessThan(4500);
    expect((await calls(page, "list_files")).length).toBe(1);
    await expect(page.getByText("3 files").isVisible()).resolves.toBe(true);
    await expect(page.getByRole("group", { name: "Total Size" }).innerText()).resolves.toContain("59.91 MB");
    await expect(page.getByRole("group", { name: "Source Directory" }).innerText()).resolves.toContain("Music\n/Users/ada/Music");
    await expect(page.getByRole("button", { name: "Select a source folder" }).count()).resolves.toBe(0);
    await page.close();
  });

  it("sends one push for three quick toggles, 2000 ms after the last", async () => {
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: storedRoot });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    await page.waitForTimeout(300);
    await tick(page, "Abba");
    await tick(page, "Zappa");
    await tick(page, "Abba");
    const lastToggle = await page.evaluate(() => performance.now());
    await expect(checked(page, "Zappa")).resolves.toBe("true");
    await expect(checked(page, "Abba")).resolves.toBe("false");
    await page.waitForTimeout(2600);
    const pushes = await calls(page, "set_paths");
    expect(pushes).toHaveLength(2);
    expect(pushes[1].args).toEqual({ path: "/Users/ada/Music", selectedRoots: ["Zappa/"] });
    expect(pushes[1].at - lastToggle).toBeGreaterThanOrEqual(1900);
    await page.close();
  });

  it("shows a failed push as an error toast and lists the folder all the same", async () => {
    const page = await openConsole(context, server.url, {
      answers: { ...withLibrary, set_paths: { ok: false, value: "Private LAN sharing is unavailable on this network" } },
      storage: storedRoot,
    });
    const toast = page.locator(".cv-toast").filter({ hasText: "Private LAN sharing is unavailable on this network" });
    await toast.waitFor({ timeout: 4000 });
    // And the lasting notice in the Connection section, from the host's state.
    await page.locator(".cv-not-sharing").filter({ hasText: "Private LAN sharing is unavailable on this network" }).waitFor();
    // The host keeps the folder it could not share: its tree is there to choose from.
    await row(page, "Abba").waitFor();
    expect(await calls(page, "list_files")).toHaveLength(1);
    await page.close();
  });

  it.each([
    ["the library's own button", "Choose a folder"],
    ["the Next step card's button", "Select a source folder"],
  ])("takes a folder chosen with %s as the root, indexes until its list comes, and pushes it", async (_, button) => {
    const page = await openConsole(context, server.url, {
      answers: { list_files: { ok: true, value: null, hold: true }, "dialog.open_folder": { ok: true, value: "/Volumes/Media/Music" } },
    });
    await page.getByRole("button", { name: button, exact: true }).click();
    const source = page.getByRole("group", { name: "Source Directory" });
    await page.waitForFunction(() => document.body.innerText.includes("/Volumes/Media/Music"));
    await expect(source.innerText()).resolves.toContain("Music\n/Volumes/Media/Music");
    await expect(page.getByRole("button", { name: "Select a source folder" }).count()).resolves.toBe(0);
    await expect(page.getByRole("button", { name: "Choose a folder" }).count()).resolves.toBe(0);
    // Now there is a folder whose first list is on its way.
    await page.getByText("Indexing your library...").waitFor();
    await page.waitForFunction(() => (window as any).__fakeHost.held().includes("list_files"), undefined, { timeout: 4000 });
    await page.evaluate((files) => (window as any).__fakeHost.release("list_files", true, files), sampleFiles);
    await row(page, "Abba").waitFor();
    await expect(page.getByText("Indexing your library...").count()).resolves.toBe(0);
    expect((await calls(page, "set_paths"))[0].args).toEqual({ path: "/Volumes/Media/Music", selectedRoots: [] });
    await page.close();
  });
});

describe("connection cards", () => {
  it("shows an address failure in the card, without copy button, hint or toast", async () => {
    const page = await openConsole(context, server.url, {
      answers: { get_ip_address: { ok: false, value: "No private LAN IPv4 address is available" } },
    });
    const card = page.getByRole("group", { name: "IP Address" });
    await page.getByText("Private LAN unavailable").waitFor();
    await expect(card.innerText()).resolves.toContain("Private LAN unavailable\nNo private LAN IPv4 address is available");
    await expect(page.getByRole("button", { name: "Copy IP Address" }).count()).resolves.toBe(0);
    await expect(page.getByText("Connect your computer to the same Wi-Fi or Ethernet network as your device.").count()).resolves.toBe(0);
    await expect(page.getByRole("status").filter({ hasText: "No private LAN" }).count()).resolves.toBe(0);
    await expect(page.getByRole("button", { name: "Copy Hostname" }).isVisible()).resolves.toBe(true);
    await page.close();
  });

  // What the system's fonts make of the clipboard picture, as the canvas
  // sees it: the same empty box as a code point no font has, or a picture.
  const noEmojiFont = `{
    const fill = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
      return fill.call(this, text === "\u{1F4CB}" ? "\u{10FFFD}" : text, ...rest);
    };
  }`;
  const emojiFont = `{
    const fill = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
      if (text !== "\u{1F4CB}") return fill.call(this, text, x, y, ...rest);
      this.fillStyle = "#c8a165";
      this.fillRect(x, y, 18, 22);
    };
  }`;

  it.each([
    ["the clipboard picture where a font draws it", emojiFont, { emoji: 1, drawn: 0 }],
    ["a drawn icon where no font has the picture", noEmojiFont, { emoji: 0, drawn: 1 }],
  ])("copies the host name and address with a toast that shows %s", async (_, fonts, icons) => {
    const page = await openConsole(context, server.url, { initScripts: [{ content: fonts }] });
    await page.getByText("192.168.1.20").waitFor();
    await expect(page.getByText("Connect your computer to the same Wi-Fi or Ethernet network as your device.").isVisible()).resolves.toBe(true);
    await page.getByRole("button", { name: "Copy Hostname" }).click();
    await page.getByText("Hostname copied").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("studio-mac");
    const toast = page.locator(".cv-toast").filter({ hasText: "Hostname copied" });
    expect({ emoji: await toast.getByText("📋", { exact: true }).count(), drawn: await toast.locator("svg").count() }).toEqual(icons);
    await page.getByRole("button", { name: "Copy IP Address" }).click();
    await page.getByText("IP Address copied").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("192.168.1.20");
    await page.close();
  });

  it("says 'Not connected to a network' for the system's words on a missing route, and logs them", async () => {
    const keepInfo = `window.__info = [];
      const info = console.info.bind(console);
      console.info = (...parts) => { window.__info.push(parts.join(" ")); info(...parts); };`;
    const page = await openConsole(context, server.url, {
      answers: { get_ip_address: { ok: false, value: "failed to determine default IPv4 route" } },
      initScripts: [{ content: keepInfo }],
    });
    const card = page.getByRole("group", { name: "IP Address" });
    await page.getByText("Private LAN unavailable").waitFor();
    await expect(card.innerText()).resolves.toContain("Private LAN unavailable\nNot connected to a network");
    await expect(card.innerText()).resolves.not.toContain("IPv4 route");
    expect(await page.evaluate(() => (window as any).__info)).toContain("No LAN address: failed to determine default IPv4 route");
    // The same for the share's word, and the host's own sentences stay as they are.
    await followsShare(page);
    await publish(page, { phase: "idle", address: null, why: "getifaddrs failed" });
    await page.waitForFunction(() => (window as any).__info.includes("No LAN address: getifaddrs failed"));
    await expect(card.innerText()).resolves.toContain("Private LAN unavailable\nNot connected to a network");
    await publish(page, { phase: "idle", address: null, why: noAddress });
    await page.getByText(noAddress).waitFor();
    await page.close();
  });

  it("says lastingly why it is not sharing while the port is taken, keeps the tree, and says when sharing is back", async () => {
    const page = await openConsole(context, server.url, {
      storage: storedRoot,
      answers: { ...withLibrary, set_paths: { ok: false, value: portTaken } },
      clock: true,
    });
    await page.getByText("Source Directory").first().waitFor();
    const notice = page.getByRole("status").filter({ hasText: "Not sharing" });
    // The quiet period, then the push, its refusal and the list.
    for (let i = 0; i < 10 && !((await notice.isVisible()) && (await row(page, "Abba").isVisible())); i++) await page.clock.runFor(1000);
    await expect(notice.innerText()).resolves.toContain(portTaken);
    // The card says where it tried.
    await expect(page.getByRole("group", { name: "IP Address" }).innerText()).resolves.toContain("192.168.1.20");
    // The selection can be changed meanwhile, and is handed over as ever.
    await tick(page, "Zappa");
    for (let i = 0; i < 10 && (await calls(page, "set_paths")).length < 2; i++) await page.clock.runFor(1000);
    expect((await calls(page, "set_paths")).map((c) => c.args?.selectedRoots)).toEqual([[], ["Zappa/"]]);
    // Still there long after the error toasts are gone; trying again is the host's work.
    await page.clock.runFor(60_000);
    await expect(notice.isVisible()).resolves.toBe(true);
    expect(await calls(page, "set_paths")).toHaveLength(2);

    // The other program quits and the host shares by itself.
    await publish(page, { phase: "serving", why: null });
    await page.getByRole("status").filter({ hasText: "Sharing again on 192.168.1.20" }).waitFor();
    await notice.waitFor({ state: "detached" });
    await expect(checked(page, "Zappa")).resolves.toBe("true");
    await page.close();
  });

  it("follows the network: the card, a toast and the copy button take the new address", async () => {
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: storedRoot });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    await page.getByText("192.168.1.20").waitFor();
    // Serving, without a word about it: the first serving after start.
    expect(await toasts(page)).toEqual([]);
    await publish(page, { phase: "starting" });
    await publish(page, { phase: "serving", address: "10.0.4.17" });
    await page.getByText("Now sharing on 10.0.4.17").waitFor();
    const card = page.getByRole("group", { name: "IP Address" });
    await expect(card.innerText()).resolves.toContain("10.0.4.17");
    await page.getByRole("button", { name: "Copy IP Address" }).click();
    await page.getByText("IP Address copied").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("10.0.4.17");
    // The cable is pulled: the same card as at start without a network, and
    // the sentence once, in the card.
    await publish(page, { phase: "notSharing", address: null, why: noAddress });
    await page.getByText("Private LAN unavailable").waitFor();
    await expect(card.innerText()).resolves.toContain(`Private LAN unavailable\n${noAddress}`);
    await expect(page.getByRole("button", { name: "Copy IP Address" }).count()).resolves.toBe(0);
    await expect(page.locator(".cv-not-sharing").count()).resolves.toBe(0);
    // The cable is back: sharing again, where it is now.
    await publish(page, { phase: "serving", address: "10.0.4.18", why: null });
    await page.getByText("Sharing again on 10.0.4.18").waitFor();
    await expect(card.innerText()).resolves.toContain("10.0.4.18");
    await page.close();
  });

  it("moves the address without a toast while no folder is shared", async () => {
    const page = await openConsole(context, server.url);
    await followsShare(page);
    const card = page.getByRole("group", { name: "IP Address" });
    for (const address of ["10.0.4.17", "10.0.9.9"]) {
      await publish(page, { address });
      await page.waitForFunction((a) => document.body.innerText.includes(a), address);
    }
    await expect(card.innerText()).resolves.toContain("10.0.9.9");
    // A toast the page raises now comes after any it raised for the moves.
    await page.getByRole("button", { name: "Copy IP Address" }).click();
    await page.getByText("IP Address copied").waitFor();
    expect(await toasts(page)).toEqual(["IP Address copied"]);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("10.0.9.9");
    await page.close();
  });

  it("takes the host's share state at start, unless an event came before the answer", async () => {
    const state = { folder: "", folderState: "none", roots: [], phase: "idle", port: 41324, why: null };
    const answered = await openConsole(context, server.url, {
      answers: { get_share_state: { ok: true, value: { ...state, address: "10.0.0.5" } } },
    });
    await answered.getByText("10.0.0.5").waitFor();
    await answered.close();

    const overtaken = await openConsole(context, server.url, { answers: { get_share_state: { ok: true, value: null, hold: true } } });
    await overtaken.waitForFunction(() => (window as any).__fakeHost.held().includes("get_share_state"));
    await publish(overtaken, { address: "10.0.4.17" });
    await overtaken.getByText("10.0.4.17").waitFor();
    await overtaken.evaluate((s) => (window as any).__fakeHost.release("get_share_state", true, s), { ...state, address: "10.0.0.5" });
    await drawn(overtaken);
    await expect(overtaken.getByRole("group", { name: "IP Address" }).innerText()).resolves.toContain("10.0.4.17");
    await overtaken.close();
  });
});

describe("library tree", () => {
  it("sorts and filters the top level", async () => {
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: storedRoot });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    const topLevel = () =>
      page.$$eval('[role="treeitem"][aria-level="1"]', (rows) => rows.map((r) => r.querySelector(".cv-check__label")!.textContent));
    expect(await topLevel()).toEqual(["Abba", "Kabul Dreams", "Lab Sessions", "loose single.mp3", "Zappa"]);

    await page.getByRole("button", { name: "Sort by Name, ascending" }).click();
    await page.getByRole("menuitem", { name: /^Size/ }).click();
    expect(await topLevel()).toEqual(["loose single.mp3", "Kabul Dreams", "Zappa", "Abba", "Lab Sessions"]);
    await page.getByRole("button", { name: "Sort by Size, ascending" }).click();
    await page.getByRole("menuitem", { name: /^Size/ }).click();
    expect(await topLevel()).toEqual(["Lab Sessions", "Abba", "Zappa", "Kabul Dreams", "loose single.mp3"]);
    expect(await page.evaluate(() => localStorage.getItem("fileSort"))).toBe('{"field":"size","order":"desc"}');

    const filter = page.getByPlaceholder("Filter files...");
    await filter.fill("a");
    expect(await topLevel()).toHaveLength(5);
    await filter.fill("ab");
    expect((await topLevel()).sort()).toEqual(["Kabul Dreams", "Lab Sessions"]);
    await filter.fill("");

    await tick(page, "Zappa");
    await page.getByRole("button", { name: "Selected", exact: true }).click();
    expect(await topLevel()).toEqual(["Zappa"]);
    await page.getByRole("button", { name: "Unselected" }).click();
    expect(await topLevel()).toHaveLength(4);
    await page.getByRole("button", { name: "Clear" }).click();
    await page.getByRole("button", { name: "All" }).click();
    expect(await page.$$eval('[role="treeitem"]', (rows) => rows.every((x) => x.getAttribute("aria-checked") === "true"))).toBe(true);
    await page.close();
  });

  it("opens folders only by the chevron and keeps a file in a selected folder checked", async () => {
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: storedRoot });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    await row(page, "Abba").getByText("Abba").click();
    await expect(checked(page, "Abba")).resolves.toBe("true");
    await expect(row(page, "Gold").count()).resolves.toBe(0);
    await row(page, "Abba").locator(".cv-row__chevron").click();
    await row(page, "Gold").locator(".cv-row__chevron").click();
    await tick(page, "cover.jpg");
    await expect(checked(page, "cover.jpg")).resolves.toBe("true");
    await expect(checked(page, "Kabul Dreams")).resolves.toBe("false");
    await expect(row(page, "Gold").innerText()).resolves.toMatch(/Gold\s+60 MB\s+2023-11-14/);
    expect(await page.evaluate(() => localStorage.getItem("expanded-nodes"))).toBe('["Abba/","Abba/Gold/"]');
    await page.close();
  });

  // The app's web engine (WebKitGTK) takes role="tree" for a tree only when
  // every element between it and its items is a group or says
  // "presentation"; anything else, "none" included, leaves screen readers a
  // plain section with unnamed rows. Chromium is not as strict, so the rule
  // is checked on the markup.
  it("reaches every item only through presentation or group elements", async () => {
    const page = await openConsole(context, server.url, {
      answers: withLibrary,
      storage: { ...storedRoot, "expanded-nodes": JSON.stringify(["Abba/", "Abba/Gold/"]) },
    });
    await row(page, "cover.jpg").waitFor({ timeout: 4000 });
    const reached = await page.getByRole("tree", { name: "Library" }).evaluate((tree) => {
      const items: string[] = [];
      const strays: string[] = [];
      const queue = [...tree.children];
      for (let element = queue.shift(); element; element = queue.shift()) {
        const roles = (element.getAttribute("role") ?? "").split(/\s+/);
        if (roles.includes("treeitem")) items.push(element.querySelector(".cv-check__label")!.textContent!);
        else if (roles.includes("presentation") || roles.includes("group")) queue.push(...element.children);
        else strays.push(`<${element.tagName.toLowerCase()} class="${element.className}" role="${roles.join(" ")}">`);
      }
      return { items, strays };
    });
    expect(reached.strays).toEqual([]);
    expect(reached.items).toContain("cover.jpg");
    expect(reached.items).toHaveLength(await page.getByRole("treeitem").count());
    await page.close();
  });
});

describe("menus", () => {
  it("keep the sort menu open through clicks elsewhere, until an entry or its button is clicked", async () => {
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: storedRoot });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    const menu = page.getByRole("menu", { name: "Sort by" });
    await page.getByRole("button", { name: "Sort by Name, ascending" }).click();
    // A field, a row's chevron, the bare panel: the menu stays.
    await page.getByPlaceholder("Filter files...").click();
    await row(page, "Zappa").locator(".cv-row__chevron").click();
    await page.getByRole("heading", { name: "Library Content" }).click();
    await expect(menu.isVisible()).resolves.toBe(true);
    await expect(row(page, "Apostrophe").count()).resolves.toBe(1);
    await menu.getByRole("menuitem", { name: /^Date/ }).click();
    await expect(menu.count()).resolves.toBe(0);
    await page.getByRole("button", { name: "Sort by Date, ascending" }).click();
    await expect(menu.isVisible()).resolves.toBe(true);
    await page.getByRole("button", { name: "Sort by Date, ascending" }).click();
    await expect(menu.count()).resolves.toBe(0);
    await page.close();
  });

  it("keep the preset menu open while choosing a preset, and close it by its button or Tab", async () => {
    const presets = {
      presets: [
        { name: "Default", selectedNodes: [] },
        { name: "Car", selectedNodes: ["Zappa/"] },
      ],
      currentPresetName: "Default",
    };
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: { ...storedRoot, presets: JSON.stringify(presets) } });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    await page.getByRole("button", { name: "Preset: Default" }).click();
    const menu = page.getByRole("menu", { name: "Presets" });
    await menu.getByRole("menuitemradio", { name: "Car" }).click();
    // Chosen, and its ticks shown beside the menu still open.
    await page.getByRole("button", { name: "Preset: Car" }).waitFor();
    await expect(checked(page, "Abba")).resolves.toBe("false");
    await expect(menu.getByRole("menuitemradio", { name: "Car" }).getAttribute("aria-checked")).resolves.toBe("true");
    await menu.getByRole("menuitemradio", { name: "Default" }).click();
    await page.getByRole("button", { name: "Preset: Default" }).waitFor();
    await expect(checked(page, "Abba")).resolves.toBe("true");
    await expect(menu.isVisible()).resolves.toBe(true);
    await page.getByRole("button", { name: "Preset: Default" }).click();
    await expect(menu.count()).resolves.toBe(0);

    await page.getByRole("button", { name: "Preset: Default" }).press("Enter");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Preset: Car" }).waitFor();
    await expect(menu.isVisible()).resolves.toBe(true);
    await page.keyboard.press("Tab");
    await expect(menu.count()).resolves.toBe(0);
    await page.close();
  });
});

describe("what is shared, in words", () => {
  const nothing = "None of the ticked folders are in this folder, so nothing is shared";

  it("says under the count what the selection shares, in the locale's digit grouping", async () => {
    const page = await openConsole(context, server.url, { storage: storedRoot, initScripts: [{ content: largeLibrary }] });
    await row(page, "Archive").waitFor({ timeout: 6000 });
    const count = page.locator(".cv-library__count");
    const scope = page.locator(".cv-library__scope");
    await expect(count.innerText()).resolves.toBe("20,000 files");
    await expect(scope.innerText()).resolves.toBe("Sharing everything in Music — 20,000 files");
    await tick(page, "Archive");
    await expect(count.innerText()).resolves.toBe("1,500 files");
    await expect(scope.innerText()).resolves.toBe("Sharing 1,500 of 20,000 files");
    // A phone's count as well.
    await page.waitForFunction(() => (window as any).__fakeHost.calls.some((c: Call) => c.cmd === "event.listen" && c.args?.event === "phones-changed"));
    await page.evaluate(() =>
      (window as any).__fakeHost.emit("phones-changed", {
        phones: [{ address: "192.168.1.42", connected: true, lastSeen: Date.now(), files: 12_345, bytes: 9_000_000, downloads: [], moreDownloads: 0 }],
      }),
    );
    await page.getByText("192.168.1.42 · connected · 12,345 files, 9 MB").waitFor();
    await page.close();
  });

  it("says when the ticks name nothing in a newly chosen folder, and clears them with one key", async () => {
    const presets = {
      presets: [
        { name: "Default", selectedNodes: ["Abba/", "Zappa/"] },
        { name: "Car", selectedNodes: ["Abba/"] },
      ],
      currentPresetName: "Default",
    };
    const other = [
      { path: "Quartet/Night Set/01 Opening.flac", size: 20_000_000, last_modified: 1_700_000_000_000 },
      { path: "Quartet/Night Set/02 Ballad.flac", size: 22_000_000, last_modified: 1_700_000_000_000 },
      { path: "Trio/Studio/Take 3.mp3", size: 5_000_000, last_modified: 1_700_000_000_000 },
    ];
    const page = await openConsole(context, server.url, {
      answers: { ...withLibrary, "dialog.open_folder": { ok: true, value: "/Volumes/Jazz" } },
      storage: { ...storedRoot, presets: JSON.stringify(presets) },
    });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    const count = page.locator(".cv-library__count");
    const scope = page.locator(".cv-library__scope");
    const notice = page.getByRole("status").filter({ hasText: nothing });
    await expect(scope.innerText()).resolves.toBe("Sharing 4 of 9 files");
    await expect(notice.count()).resolves.toBe(0);

    // Another folder, in which none of the ticked folders are.
    await page.evaluate((files) => ((window as any).__fakeHost.answers.list_files = { ok: true, value: files }), other);
    await page.getByRole("button", { name: "Change source folder" }).click();
    await row(page, "Quartet").waitFor({ timeout: 4000 });
    await notice.waitFor();
    await expect(count.innerText()).resolves.toBe("0 files");
    await expect(scope.innerText()).resolves.toBe("Sharing 0 of 3 files");
    expect(await page.$$eval('[role="treeitem"]', (rows) => rows.map((r) => r.getAttribute("aria-checked")))).toEqual(["false", "false"]);
    // The host has the old ticks: the phone gets nothing.
    await page.waitForFunction(() => (window as any).__fakeHost.calls.some((c: Call) => c.cmd === "set_paths" && c.args?.path === "/Volumes/Jazz"));
    expect(await lastPush(page)).toEqual({ path: "/Volumes/Jazz", selectedRoots: ["Abba/", "Zappa/"] });

    // The library's first Tab stop, one key from sharing everything.
    await page.getByRole("heading", { name: "Library Content" }).click();
    await page.keyboard.press("Tab");
    await expect(page.evaluate(() => document.activeElement?.textContent)).resolves.toBe("Clear selection");
    await page.keyboard.press("Enter");
    await notice.waitFor({ state: "detached" });
    await expect(scope.innerText()).resolves.toBe("Sharing everything in Jazz — 3 files");
    await expect(count.innerText()).resolves.toBe("3 files");
    expect(await page.$$eval('[role="treeitem"]', (rows) => rows.map((r) => r.getAttribute("aria-checked")))).toEqual(["true", "true"]);
    // The focus stays in the library, on the tree.
    await expect(page.evaluate(() => document.activeElement?.getAttribute("role"))).resolves.toBe("treeitem");
    // Only the current preset's ticks go.
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("presets")))!).presets).toEqual([
      { name: "Default", selectedNodes: [] },
      { name: "Car", selectedNodes: ["Abba/"] },
    ]);
    await page.waitForFunction(() => {
      const pushes = (window as any).__fakeHost.calls.filter((c: Call) => c.cmd === "set_paths");
      return pushes.at(-1).args.selectedRoots.length === 0;
    }, undefined, { timeout: 5000 });
    await page.close();
  });
});

describe("presets", () => {
  it("creates a preset that selects everything and deletes it after confirmation", async () => {
    const presets = { presets: [{ name: "Default", selectedNodes: ["Abba/"] }], currentPresetName: "Default" };
    const page = await openConsole(context, server.url, {
      answers: withLibrary,
      storage: { ...storedRoot, presets: JSON.stringify(presets) },
    });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    await page.getByRole("button", { name: "Preset: Default" }).click();
    await expect(page.getByRole("menuitem", { name: /^Delete .* preset$/ }).count()).resolves.toBe(0);

    await page.getByRole("menuitem", { name: "New Preset" }).click();
    const name = page.getByPlaceholder("Preset name");
    await name.fill("Rock");
    await name.press("Enter");
    // Made and chosen, with the menu still open on its entry.
    await page.getByRole("button", { name: "Preset: Rock" }).waitFor();
    await expect(page.getByRole("menuitemradio", { name: "Rock" }).getAttribute("aria-checked")).resolves.toBe("true");
    await expect(name.count()).resolves.toBe(0);
    await expect(checked(page, "Zappa")).resolves.toBe("true");
    await expect(page.locator(".cv-library__count").innerText()).resolves.toBe("9 files");

    // A taken name is ignored and the field keeps it.
    await page.getByRole("menuitem", { name: "New Preset" }).click();
    await name.fill("Rock");
    await page.getByRole("button", { name: "Create" }).click();
    await expect(name.inputValue()).resolves.toBe("Rock");
    await name.press("Escape");
    await expect(name.count()).resolves.toBe(0);

    await page.getByRole("menuitem", { name: "Delete Rock preset" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Delete Preset" });
    await expect(dialog.innerText()).resolves.toContain('Are you sure you want to delete the preset "Rock"? This action cannot be undone.');
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect(dialog.count()).resolves.toBe(0);
    await page.getByRole("menuitem", { name: "Delete Rock preset" }).click();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await expect(page.getByRole("menuitem", { name: "Delete Rock preset" }).count()).resolves.toBe(0);
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem("presets")))!);
    expect(stored).toEqual(presets);
    await expect(page.locator(".cv-library__count").innerText()).resolves.toBe("3 files");
    await page.close();
  });
});

describe("keyboard only", () => {
  const isFocused = (target: Locator) => target.evaluate((element) => element === document.activeElement);
  const focusedName = (page: Page) =>
    page.evaluate(() => {
      const element = document.activeElement as HTMLElement | null;
      if (!element || element === document.body) return "(nothing)";
      return `${element.getAttribute("role") ?? element.tagName.toLowerCase()} ${element.getAttribute("aria-label") ?? element.textContent?.trim()}`;
    });

  /** Presses Tab until `target` has the focus; the stops on the way. */
  async function tabTo(page: Page, target: Locator, most = 40): Promise<string[]> {
    const stops: string[] = [];
    for (let i = 0; i < most; i++) {
      await page.keyboard.press("Tab");
      stops.push(await focusedName(page));
      if (await isFocused(target)) return stops;
    }
    throw new Error(`Tab never reached it; stops: ${stops.join(" | ")}`);
  }

  it("picks a folder with Change and shows its path on one line, in full on focus", async () => {
    const chosen = "/Volumes/Media/Music Library/Recorded at Home/Sessions from 2019 to 2024";
    const page = await openConsole(context, server.url, {
      answers: { ...withLibrary, "dialog.open_folder": { ok: true, value: chosen } },
      storage: storedRoot,
    });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    const stops = await tabTo(page, page.getByRole("button", { name: "Change source folder" }));
    // Passing the preset button by Tab leaves its menu shut.
    expect(stops).toContain("button Default");
    await expect(page.getByRole("menu").count()).resolves.toBe(0);
    await page.keyboard.press("Enter");
    await page.waitForFunction((chosen) => (window as any).__fakeHost.calls.some((c: Call) => c.cmd === "set_paths" && c.args?.path === chosen), chosen, {
      timeout: 5000,
    });
    expect(await lastPush(page)).toEqual({ path: chosen, selectedRoots: [] });
    // One line, cut short, with the whole path as its tooltip and its text.
    const card = page.getByRole("group", { name: "Source Directory" });
    const path = card.locator(".cv-stat__sub");
    await expect(path.textContent()).resolves.toBe(chosen);
    const shape = (element: HTMLElement) => ({
      cut: element.scrollWidth > element.clientWidth,
      lines: Math.round(element.getBoundingClientRect().height / parseFloat(getComputedStyle(element).lineHeight)),
      tooltip: element.title,
    });
    expect(await path.evaluate(shape)).toEqual({ cut: true, lines: 1, tooltip: chosen });
    const full = card.locator(".cv-stat__full");
    await expect(full.isVisible()).resolves.toBe(false);
    // The stop before Change: focused, the whole path shows, on top and in the column.
    await page.keyboard.press("Shift+Tab");
    await expect(isFocused(path)).resolves.toBe(true);
    await expect(full.isVisible()).resolves.toBe(true);
    const shown = await full.evaluate((element) => {
      const box = element.getBoundingClientRect();
      const column = document.querySelector(".cv-column")!.getBoundingClientRect();
      const onTop = element.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
      return {
        text: element.textContent,
        whole: element.scrollWidth <= element.clientWidth,
        inColumn: box.left >= column.left && box.right <= column.right,
        onTop,
      };
    });
    expect(shown).toEqual({ text: chosen, whole: true, inColumn: true, onTop: true });
    await page.keyboard.press("Tab");
    await expect(full.isVisible()).resolves.toBe(false);
    await page.close();
  });

  it("ticks through the tree, which is one Tab stop", async () => {
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: storedRoot });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    await tabTo(page, row(page, "Abba"));
    await page.keyboard.press("Tab");
    expect(await focusedName(page)).not.toMatch(/^treeitem/);
    await page.keyboard.press("Shift+Tab");
    await expect(isFocused(row(page, "Abba"))).resolves.toBe(true);

    const at = async (name: string) => expect(isFocused(row(page, name)), `focus on ${name}`).resolves.toBe(true);
    const count = page.locator(".cv-library__count");
    await page.keyboard.press("ArrowDown");
    await at("Kabul Dreams");
    await page.keyboard.press("Space");
    await expect(checked(page, "Kabul Dreams")).resolves.toBe("true");
    await expect(checked(page, "Abba")).resolves.toBe("false");
    await expect(count.innerText()).resolves.toBe("2 files");

    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowRight");
    await expect(row(page, "Abba").getAttribute("aria-expanded")).resolves.toBe("true");
    await page.keyboard.press("ArrowRight");
    await at("Gold");
    const gold = row(page, "Gold");
    expect(await gold.evaluate((el) => ["aria-level", "aria-posinset", "aria-setsize"].map((a) => el.getAttribute(a)))).toEqual(["2", "1", "1"]);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await at("01 Dancing Queen.flac");
    await page.keyboard.press("Space");
    await expect(checked(page, "01 Dancing Queen.flac")).resolves.toBe("true");
    await expect(checked(page, "Gold")).resolves.toBe("mixed");
    await expect(checked(page, "Abba")).resolves.toBe("mixed");
    await expect(count.innerText()).resolves.toBe("3 files");

    // Left: up to the parent, then shut it, then up again.
    await page.keyboard.press("ArrowLeft");
    await at("Gold");
    await page.keyboard.press("ArrowLeft");
    await expect(gold.getAttribute("aria-expanded")).resolves.toBe("false");
    await page.keyboard.press("ArrowLeft");
    await at("Abba");
    await page.keyboard.press("End");
    await at("Zappa");
    await page.keyboard.type("lo");
    await at("loose single.mp3");
    await expect(page.locator('[role="treeitem"][tabindex="0"]').count()).resolves.toBe(1);

    await page.waitForFunction(
      () => {
        const pushes = (window as any).__fakeHost.calls.filter((c: Call) => c.cmd === "set_paths");
        return JSON.stringify(pushes.at(-1)?.args.selectedRoots) === JSON.stringify(["Kabul Dreams/", "Abba/Gold/01 Dancing Queen.flac"]);
      },
      undefined,
      { timeout: 5000 },
    );

    // While only the selected rows show, unticking the focused one takes it
    // away: the focus goes to the row now in its place, not to the page.
    await page.keyboard.press("End");
    await page.keyboard.press("Space");
    await page.getByRole("button", { name: "Selected", exact: true }).click();
    await row(page, "Kabul Dreams").focus();
    await page.keyboard.press("Space");
    await expect(row(page, "Kabul Dreams").count()).resolves.toBe(0);
    await at("Zappa");
    await page.close();
  });

  it("takes a Space typed within a name into the name, and as a tick only a second after", async () => {
    const page = await openConsole(context, server.url, { storage: storedRoot, initScripts: [{ content: largeLibrary }], clock: true });
    await row(page, "Archive").waitFor({ timeout: 6000 });
    const scope = page.locator(".cv-library__scope");
    await row(page, "Archive").focus();
    // Time stands still while the name is typed: every key comes within the
    // second. The clock is the whole browser's: it runs again afterwards,
    // whatever happens here, for the pages of the tests that follow.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    try {
      await page.keyboard.type("artist 15");
      await expect(isFocused(row(page, "Artist 15"))).resolves.toBe(true);
      await expect(scope.innerText()).resolves.toBe("Sharing everything in Music — 20,000 files");
      // A second later the Space is a tick again.
      await page.clock.runFor(1000);
      await page.keyboard.press("Space");
      await expect(scope.innerText()).resolves.toBe("Sharing 100 of 20,000 files");
      await expect(checked(page, "Artist 15")).resolves.toBe("true");
      await expect(checked(page, "Artist 150")).resolves.toBe("false");
      // So it is straight after another key of the tree, however quick.
      await page.keyboard.type("a");
      await expect(isFocused(row(page, "Artist 150"))).resolves.toBe(true);
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Space");
      await expect(checked(page, "Artist 151")).resolves.toBe("true");
      await expect(scope.innerText()).resolves.toBe("Sharing 200 of 20,000 files");
    } finally {
      await page.clock.resume();
    }
    await page.close();
  });

  it("works the presets: open, make, delete, with the focus always somewhere", async () => {
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: storedRoot });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    const button = page.getByRole("button", { name: /^Preset: / });
    await tabTo(page, button);
    await expect(button.getAttribute("aria-expanded")).resolves.toBe("false");

    await page.keyboard.press("ArrowDown");
    await expect(isFocused(page.getByRole("menuitemradio", { name: "Default" }))).resolves.toBe(true);
    await page.keyboard.press("Escape");
    await expect(page.getByRole("menu").count()).resolves.toBe(0);
    await expect(isFocused(button)).resolves.toBe(true);

    await page.keyboard.press("Enter");
    await page.keyboard.press("End");
    await expect(isFocused(page.getByRole("menuitem", { name: "New Preset" }))).resolves.toBe(true);
    await page.keyboard.press("Enter");
    await page.keyboard.type("Car");
    await page.keyboard.press("Enter");
    // Made and chosen; the menu stays, on the new entry.
    await page.getByRole("button", { name: "Preset: Car" }).waitFor();
    await expect(page.getByRole("menu").count()).resolves.toBe(1);
    const car = page.getByRole("menuitemradio", { name: "Car" });
    await expect(isFocused(car)).resolves.toBe(true);

    // Choosing by key leaves it open too, with the focus where it was.
    await page.keyboard.press("Home");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Preset: Default" }).waitFor();
    await expect(isFocused(page.getByRole("menuitemradio", { name: "Default" }))).resolves.toBe(true);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Preset: Car" }).waitFor();
    await expect(isFocused(car)).resolves.toBe(true);

    // Down from Car: its delete entry.
    await page.keyboard.press("ArrowDown");
    const remove = page.getByRole("menuitem", { name: "Delete Car preset" });
    await expect(isFocused(remove)).resolves.toBe(true);
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("alertdialog", { name: "Delete Preset" });
    const cancel = dialog.getByRole("button", { name: "Cancel" });
    const confirm = dialog.getByRole("button", { name: "Delete" });
    await expect(isFocused(cancel)).resolves.toBe(true);
    // Tab goes round the two buttons and never out to the page behind.
    for (const [key, target] of [
      ["Tab", confirm],
      ["Tab", cancel],
      ["Shift+Tab", confirm],
      ["Shift+Tab", cancel],
    ] as const) {
      await page.keyboard.press(key);
      await expect(isFocused(target), key).resolves.toBe(true);
    }
    // The page behind takes no focus at all while the question stands.
    const behind = await page.evaluate(() => {
      const field = document.querySelector<HTMLInputElement>(".cv-filter")!;
      field.focus();
      return document.activeElement === field;
    });
    expect(behind).toBe(false);
    await page.keyboard.press("Escape");
    await expect(dialog.count()).resolves.toBe(0);
    await expect(isFocused(remove)).resolves.toBe(true);

    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await expect(dialog.count()).resolves.toBe(0);
    await expect(remove.count()).resolves.toBe(0);
    // The entry now in its place has the focus, in the menu still open.
    await expect(isFocused(page.getByRole("menuitemradio", { name: "Default" }))).resolves.toBe(true);
    await page.keyboard.press("Escape");
    await expect(isFocused(page.getByRole("button", { name: "Preset: Default" }))).resolves.toBe(true);
    await page.close();
  });

  it("sorts with the menu's keys, and Tab leaves it shut", async () => {
    const page = await openConsole(context, server.url, { answers: withLibrary, storage: storedRoot });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    const button = page.getByRole("button", { name: /^Sort by/ });
    await button.focus();
    const entry = (name: string) => page.getByRole("menuitem", { name: new RegExp(`^${name}`) });
    for (const [key, name] of [
      ["ArrowDown", "Name"],
      ["ArrowDown", "Size"],
      ["ArrowUp", "Name"],
      ["ArrowUp", "Date"],
      ["Home", "Name"],
      ["End", "Date"],
    ] as const) {
      await page.keyboard.press(key);
      await expect(isFocused(entry(name)), `${key} → ${name}`).resolves.toBe(true);
    }
    await page.keyboard.press("Escape");
    await expect(page.getByRole("menu").count()).resolves.toBe(0);
    await expect(isFocused(button)).resolves.toBe(true);

    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await expect(page.getByRole("menu").count()).resolves.toBe(0);
    await expect(isFocused(page.getByRole("button", { name: "Sort by Size, ascending" }))).resolves.toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("fileSort"))).toBe('{"field":"size","order":"asc"}');

    await page.keyboard.press("Space");
    await expect(page.getByRole("menu").count()).resolves.toBe(1);
    await page.keyboard.press("Tab");
    await expect(page.getByRole("menu").count()).resolves.toBe(0);
    await expect(isFocused(page.getByRole("button", { name: "All", exact: true }))).resolves.toBe(true);
    await page.close();
  });
});

describe("the Next step card", () => {
  const card = (page: Page) => page.getByRole("group", { name: "Next step" });

  it.each([
    ["for a folder first, while none is chosen", {}, "Choose a music folder", "Your phone connects once it is shared."],
    ["for the phone once the folder is shared", { storage: storedRoot, answers: withLibrary }, "Open the mobile app", "Enter the hostname or IP shown above to start syncing."],
    ["nothing of the phone while the port is taken", { storage: storedRoot, answers: { set_paths: { ok: false, value: portTaken } } }, "Not sharing yet", "Sharing could not start; see Connection above."],
    [
      "nothing of the phone without a network",
      { storage: storedRoot, answers: { get_ip_address: { ok: false, value: "No private LAN IPv4 address is available" } } },
      "Not sharing yet",
      "There is no local network to share on.",
    ],
    ["nothing of the phone while the folder is missing", { storage: storedRoot, folderState: "missing" }, "Not sharing yet", "The source folder can't be shared; see Storage above."],
  ] as const)("asks %s", async (_, options, title, text) => {
    const page = await openConsole(context, server.url, options);
    await card(page).getByText(text).waitFor({ timeout: 4000 });
    const shown = await card(page).innerText();
    expect(shown).toContain(title);
    // The folder button stays only while no folder is chosen.
    await expect(card(page).getByRole("button", { name: "Select a source folder" }).count()).resolves.toBe("storage" in options ? 0 : 1);
    if (title !== "Open the mobile app") expect(shown).not.toContain("Open the mobile app");
    await page.close();
  });

  it("follows the share: starting, serving, stopped, serving again", async () => {
    const page = await openConsole(context, server.url, {
      storage: storedRoot,
      answers: { ...withLibrary, set_paths: { ok: true, value: null, hold: true } },
    });
    await card(page).getByText("Sharing starts in a moment.").waitFor();
    await expect(card(page).innerText()).resolves.toContain("Not sharing yet");
    await page.waitForFunction(() => (window as any).__fakeHost.held().includes("set_paths"), undefined, { timeout: 4000 });
    await page.waitForFunction(() => (window as any).__fakeHost.share.phase === "starting");
    await expect(card(page).innerText()).resolves.toContain("Sharing starts in a moment.");
    await page.evaluate(() => (window as any).__fakeHost.release("set_paths", true, null));
    await card(page).getByText("Open the mobile app").waitFor();
    await publish(page, { phase: "notSharing", why: portTaken });
    await card(page).getByText("Sharing could not start; see Connection above.").waitFor();
    await publish(page, { phase: "serving", why: null });
    await card(page).getByText("Enter the hostname or IP shown above to start syncing.").waitFor();
    await page.close();
  });
});

describe("a root that cannot be shared", () => {
  it.each([
    ["missing", "This folder doesn't exist"],
    ["unreadable", "Corvane Sync can't read this folder"],
    ["not-a-folder", "This is a file, not a folder"],
  ] as const)("says so beside the source folder when the host finds it %s", async (state, title) => {
    const page = await openConsole(context, server.url, { storage: { path: JSON.stringify("/Users/ada/Musik") }, folderState: state });
    // As the host tells once the root is pushed to it.
    await page.getByRole("status").filter({ hasText: title }).waitFor({ timeout: 4000 });
    expect((await calls(page, "set_paths"))[0].args).toEqual({ path: "/Users/ada/Musik", selectedRoots: [] });
    await page.close();
  });

  it("follows the folder as the host finds it: back and listed anew, then gone again with its tree kept", async () => {
    const page = await openConsole(context, server.url, { storage: storedRoot, folderState: "missing" });
    const notice = page.getByRole("status").filter({ hasText: "This folder doesn't exist" });
    await notice.waitFor({ timeout: 4000 });
    await expect(notice.innerText()).resolves.toContain("Nothing is shared from it. Choose another folder, or connect the drive it is on.");
    // The push goes ahead all the same and lists nothing.
    await page.getByText("Nothing to list from this folder.").waitFor();
    await expect(page.locator(".cv-library__count").innerText()).resolves.toBe("0 files");

    // The drive is plugged in; the host finds the folder and shares it again.
    await page.evaluate((files) => ((window as any).__fakeHost.answers.list_files = { ok: true, value: files }), sampleFiles);
    await publish(page, { folderState: "ok" });
    await row(page, "Abba").waitFor();
    await expect(notice.count()).resolves.toBe(0);
    await page.getByRole("status").filter({ hasText: "Sharing again on 192.168.1.20" }).waitFor();
    // Listed again, not pushed again; the page asks nothing of the folder itself.
    expect(await calls(page, "list_files")).toHaveLength(2);
    expect(await calls(page, "set_paths")).toHaveLength(1);
    expect(await calls(page, "folder_state")).toEqual([]);

    // Unplugged again: the notice, and the tree stays to choose from.
    await publish(page, { folderState: "missing" });
    await notice.waitFor();
    await expect(row(page, "Abba").isVisible()).resolves.toBe(true);
    await page.close();
  });
});

describe("the smallest window", () => {
  // The pages open at 1280 × 800, the window's smallest client area.
  const inView = async (page: Page, selector: string) => {
    await animationsDone(page);
    return page.evaluate((selector) => {
      const column = document.querySelector(".cv-column")!.getBoundingClientRect();
      const box = document.querySelector(selector)!.getBoundingClientRect();
      return box.height > 0 && box.top >= column.top && box.bottom <= column.bottom;
    }, selector);
  };
  const cardInView = (page: Page) => inView(page, ".cv-next");
  const intro = "Use the hostname or IP below on your device to connect, then point the app at the folder you want to keep in sync.";

  it.each([
    ["on first launch", {}, "Select a source folder", true],
    ["with a library", { storage: storedRoot, answers: withLibrary }, "Abba", true],
    ["with a missing folder", { storage: storedRoot, folderState: "missing" }, "This folder doesn't exist", false],
  ] as const)("shows the introduction %s, and the whole Next step card in view or a scroll away", async (_, options, shown, fits) => {
    const page = await openConsole(context, server.url, options);
    expect(page.viewportSize()).toEqual({ width: 1280, height: 800 });
    await page.getByText(shown).first().waitFor({ timeout: 4000 });
    await page.getByText("192.168.1.20").waitFor();
    await expect(page.locator(".cv-header__intro").innerText()).resolves.toBe(intro);
    await expect(inView(page, ".cv-header__intro")).resolves.toBe(true);
    await expect(cardInView(page)).resolves.toBe(fits);
    if (!fits) {
      // The column takes the keyboard and scrolls down to the card.
      await page.waitForFunction(() => document.querySelector(".cv-column")!.getAttribute("tabindex") === "0");
      await page.getByRole("complementary", { name: "Server console" }).focus();
      await page.keyboard.press("End");
      await page.waitForFunction(() => {
        const c = document.querySelector(".cv-column")!;
        return c.scrollTop > 0 && c.scrollTop + c.clientHeight >= c.scrollHeight - 1;
      });
      await expect(cardInView(page)).resolves.toBe(true);
    }
    await page.close();
  });

  it("keeps the introduction on screen at every window size", async () => {
    const page = await openConsole(context, server.url, { storage: storedRoot, answers: withLibrary });
    await row(page, "Abba").waitFor({ timeout: 4000 });
    for (const size of [
      { width: 1280, height: 800 },
      { width: 1280, height: 1000 },
      { width: 1440, height: 900 },
      { width: 1920, height: 1200 },
    ]) {
      await page.setViewportSize(size);
      await expect(inView(page, ".cv-header__intro"), `${size.width} × ${size.height}`).resolves.toBe(true);
    }
    await page.close();
  });

  it("scrolls the column, by keyboard too, when phones at work make it longer", async () => {
    const page = await openConsole(context, server.url, { storage: storedRoot, answers: withLibrary });
    await page.waitForFunction(() => (window as any).__fakeHost.calls.some((c: Call) => c.cmd === "event.listen" && c.args?.event === "phones-changed"));
    await page.evaluate(() =>
      (window as any).__fakeHost.emit("phones-changed", {
        phones: [
          {
            address: "192.168.1.42", connected: true, lastSeen: Date.now(), files: 14, bytes: 412_000_000,
            downloads: [
              { name: "02 Knowing Me.flac", received: 9_000_000, total: 30_000_000, rate: 2_000_000 },
              { name: "03 Tide Line.flac", received: 1_000_000, total: 25_000_000, rate: 500_000 },
              { name: "04 Reef.flac", received: 0, total: 21_000_000, rate: 0 },
            ],
            moreDownloads: 4,
          },
          { address: "192.168.1.57", connected: false, lastSeen: Date.now(), lastSynced: Date.now() - 120_000, files: 3, bytes: 9_000_000, downloads: [], moreDownloads: 0 },
        ],
      }),
    );
    await page.getByText("Syncing", { exact: true }).waitFor();
    await expect(cardInView(page)).resolves.toBe(false);
    const column = page.getByRole("complementary", { name: "Server console" });
    await page.waitForFunction(() => document.querySelector(".cv-column")!.getAttribute("tabindex") === "0");
    await column.focus();
    await page.keyboard.press("End");
    await page.waitForFunction(() => {
      const c = document.querySelector(".cv-column")!;
      return c.scrollTop > 0 && c.scrollTop + c.clientHeight >= c.scrollHeight - 1;
    });
    await expect(cardInView(page)).resolves.toBe(true);
    await page.close();
  });
});

describe("accessibility checks", () => {
  const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

  /** What axe finds serious or critical on the page as it is now. */
  async function seriousFindings(page: Page): Promise<string[]> {
    await animationsDone(page);
    if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
    const violations = await page.evaluate(async () => (await (window as any).axe.run(document, { resultTypes: ["violations"] })).violations);
    return (violations as { id: string; impact: string; nodes: { target: string[] }[] }[])
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((node) => `${v.id} (${v.impact}) at ${node.target.join(" ")}`));
  }

  it.each(["light", "dark"])("find nothing serious in %s mode: library, menus, question, notices", async (mode) => {
    const page = await openConsole(context, server.url, {
      answers: withLibrary,
      storage: {
        ...storedRoot,
        "cv-theme": mode,
        "expanded-nodes": JSON.stringify(["Abba/", "Abba/Gold/"]),
        presets: JSON.stringify({
          presets: [
            { name: "Default", selectedNodes: ["Abba/Gold/cover.jpg", "Zappa/"] },
            { name: "Car", selectedNodes: [] },
          ],
          currentPresetName: "Default",
        }),
      },
    });
    await row(page, "cover.jpg").waitFor({ timeout: 4000 });
    const findings: Record<string, string[]> = {};
    findings.library = await seriousFindings(page);
    await page.getByRole("button", { name: "Preset: Default" }).press("Enter");
    findings["preset menu"] = await seriousFindings(page);
    await page.getByRole("menuitem", { name: "Delete Car preset" }).press("Enter");
    await page.getByRole("alertdialog").waitFor();
    findings.question = await seriousFindings(page);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: /^Sort by/ }).press("Enter");
    findings["sort menu"] = await seriousFindings(page);
    await page.close();

    // Everything that can go wrong at once: no address, a folder that is not there.
    const failing = await openConsole(context, server.url, {
      storage: { ...storedRoot, "cv-theme": mode },
      answers: {
        get_ip_address: { ok: false, value: "No private LAN IPv4 address is available" },
      },
      folderState: "unreadable",
    });
    await failing.getByText("Private LAN unavailable").waitFor();
    await failing.getByText("Corvane Sync can't read this folder").waitFor();
    findings.failures = await seriousFindings(failing);
    await failing.close();

    // Not sharing.
    const stopped = await openConsole(context, server.url, {
      storage: { ...storedRoot, "cv-theme": mode },
      answers: { set_paths: { ok: false, value: "Private LAN sharing is unavailable on this network" } },
    });
    await stopped.getByText("Not sharing").waitFor({ timeout: 4000 });
    findings["not sharing"] = await seriousFindings(stopped);
    await stopped.close();

    // A phone at work: the progress bars.
    const busy = await openConsole(context, server.url, { storage: { ...storedRoot, "cv-theme": mode } });
    await busy.waitForFunction(() => (window as any).__fakeHost.calls.some((c: Call) => c.cmd === "event.listen" && c.args?.event === "phones-changed"));
    await busy.evaluate(() =>
      (window as any).__fakeHost.emit("phones-changed", {
        phones: [{
          address: "192.168.1.42", connected: true, lastSeen: Date.now(), files: 2, bytes: 9_000_000,
          downloads: [{ name: "01 Tide Line.flac", received: 9_000_000, total: 27_000_000, rate: 2_000_000 }], moreDownloads: 1,
        }],
      }),
    );
    await busy.getByRole("progressbar", { name: "01 Tide Line.flac" }).waitFor();
    findings["phone at work"] = await seriousFindings(busy);
    await busy.close();

    // The first screen, before any folder.
    const first = await openConsole(context, server.url, { storage: { "cv-theme": mode } });
    await first.getByRole("button", { name: "Choose a folder" }).waitFor();
    findings["first screen"] = await seriousFindings(first);
    await first.close();

    // Ticks that name nothing here, and the whole path shown on focus.
    const nothing = await openConsole(context, server.url, {
      answers: withLibrary,
      storage: {
        ...storedRoot,
        "cv-theme": mode,
        presets: JSON.stringify({ presets: [{ name: "Default", selectedNodes: ["Jazz/"] }], currentPresetName: "Default" }),
      },
    });
    await nothing.getByRole("button", { name: "Clear selection", exact: true }).waitFor({ timeout: 4000 });
    await nothing.getByRole("button", { name: "Change source folder" }).focus();
    await nothing.keyboard.press("Shift+Tab");
    await nothing.locator(".cv-stat__full").waitFor();
    findings["nothing shared"] = await seriousFindings(nothing);
    await nothing.close();

    expect(findings).toEqual({
      library: [],
      "preset menu": [],
      question: [],
      "sort menu": [],
      failures: [],
      "not sharing": [],
      "phone at work": [],
      "first screen": [],
      "nothing shared": [],
    });
  });
});

describe("theme", () => {
  it("switches and remembers the mode as a bare word", async () => {
    const page = await openConsole(context, server.url, { storage: { "cv-theme": "sepia" }, colorScheme: "light" });
    const system = page.getByRole("button", { name: "System" });
    await expect(system.getAttribute("aria-pressed")).resolves.toBe("true");
    await page.waitForFunction(() => localStorage.getItem("cv-theme") === "system");
    const canvas = () => page.$eval(".cv-app", (el) => getComputedStyle(el).backgroundColor);
    const light = await canvas();

    await page.getByRole("button", { name: "Dark" }).click();
    expect(await page.evaluate(() => localStorage.getItem("cv-theme"))).toBe("dark");
    await expect(page.locator(".cv-app.theme-dark").count()).resolves.toBe(1);
    const dark = await canvas();
    expect(dark).not.toBe(light);

    await page.reload();
    await expect(page.getByRole("button", { name: "Dark" }).getAttribute("aria-pressed")).resolves.toBe("true");
    expect(await canvas()).toBe(dark);

    // "System" follows the computer's appearance while the window is open.
    await page.getByRole("button", { name: "System" }).click();
    expect(await canvas()).toBe(light);
    await page.emulateMedia({ colorScheme: "dark" });
    expect(await canvas()).toBe(dark);
    await page.getByRole("button", { name: "Light" }).click();
    expect(await canvas()).toBe(light);
    await page.close();
  });
});

describe("update check", () => {
  it("runs one manual check at a time and shows the up-to-date dialog", async () => {
    const page = await openConsole(context, server.url, { answers: { "dialog.message": { ok: true, value: null, hold: true } } });
    await page.waitForFunction(() => (window as any).__fakeHost.calls.some((c: Call) => c.cmd === "event.listen"));
    await page.waitForTimeout(100);
    await emit(page, "check-for-updates");
    await page.waitForFunction(() => (window as any).__fakeHost.held().includes("dialog.message"));
    await emit(page, "check-for-updates");
    await page.waitForTimeout(300);
    const dialogs = await calls(page, "dialog.message");
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0].args).toEqual({
      title: "Corvane Sync Update",
      kind: "info",
      message: "Current version: 3.11.0\nLatest version: 3.11.0\n\nCorvane Sync is already up to date.",
    });
    // Automatic check plus the one manual check.
    expect(await calls(page, "updater.check")).toHaveLength(2);
    await page.evaluate(() => (window as any).__fakeHost.release("dialog.message", true, null));
    await page.waitForTimeout(100);
    await emit(page, "check-for-updates");
    await page.waitForFunction(() => (window as any).__fakeHost.held().includes("dialog.message"));
    expect(await calls(page, "updater.check")).toHaveLength(3);
    await page.close();
  });

  it("shows a failed manual check as a toast", async () => {
    const failure = "Update check failed: the update feed did not answer";
    const page = await openConsole(context, server.url, {
      answers: { "updater.check": { ok: false, value: failure }, "event.listen": heldListen },
    });
    await subscribed(page);
    await expect(page.getByText(failure).count()).resolves.toBe(0);
    await emit(page, "check-for-updates");
    await page.getByRole("status").filter({ hasText: failure }).waitFor();
    await page.close();
  });
});

describe("toasts", () => {
  // A URL gives the line breaker nothing to break at.
  const failure =
    "Update check failed: https://updates.corvane.app/sync/update.json?x=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa returned 500";

  it.each(["light", "dark"])("keep a long error without break opportunities inside the toast in %s mode", async (mode) => {
    const page = await openConsole(context, server.url, {
      answers: { "updater.check": { ok: false, value: failure }, "event.listen": heldListen },
      storage: { "cv-theme": mode },
    });
    await expect(page.locator(`.cv-app.theme-${mode}`).count()).resolves.toBe(1);
    await subscribed(page);
    await emit(page, "check-for-updates");
    const message = page.getByRole("status").filter({ hasText: failure });
    await message.waitFor();
    const boxes = await message.evaluate(async (element) => {
      const toast = element.parentElement!;
      // Measure once the toast has come to rest: it scales in.
      await Promise.all(toast.getAnimations().map((animation) => animation.finished));
      const range = document.createRange();
      range.selectNodeContents(element);
      const box = (rect: DOMRect) => ({ left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom, width: rect.width });
      return { text: box(range.getBoundingClientRect()), toast: box(toast.getBoundingClientRect()), shown: (element as HTMLElement).innerText };
    });
    expect(boxes.shown).toBe(failure);
    expect(boxes.toast.width).toBeLessThanOrEqual(350);
    expect(boxes.text.left).toBeGreaterThanOrEqual(boxes.toast.left);
    expect(boxes.text.right).toBeLessThanOrEqual(boxes.toast.right);
    expect(boxes.text.top).toBeGreaterThanOrEqual(boxes.toast.top);
    expect(boxes.text.bottom).toBeLessThanOrEqual(boxes.toast.bottom);
    await page.close();
  });
});

describe("only the console runs in its window", () => {
  it("the built page forbids foreign and inline scripts, frames and plugins", async () => {
    const page = await openConsole(context, server.url);
    const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
    for (const rule of ["script-src 'self'", "frame-src 'none'", "object-src 'none'", "default-src 'self'"]) {
      expect(policy).toContain(rule);
    }
    const ran = await page.evaluate(async () => {
      const w = window as any;
      const inline = document.createElement("script");
      inline.textContent = "window.__inlineRan = true";
      document.body.append(inline);
      const frame = document.createElement("iframe");
      frame.srcdoc = "<script>parent.__frameRan = true</script>";
      document.body.append(frame);
      location.href = "javascript:window.__linkRan = true";
      await new Promise((r) => setTimeout(r, 100));
      return [w.__inlineRan, w.__frameRan, w.__linkRan];
    });
    expect(ran).toEqual([undefined, undefined, undefined]);
  });
});
