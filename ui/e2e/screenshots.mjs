// Takes screenshots of the console with a sample library, in light and dark
// mode, into ui/screenshots/. Run after `npm run build`: `npm run screenshots`.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, openConsole, sampleFiles, servePage, uiRoot } from "./harness.mjs";

const out = join(uiRoot, "screenshots");
mkdirSync(out, { recursive: true });

const server = await servePage();
const browser = await launchBrowser();
try {
  for (const mode of ["light", "dark"]) {
    const page = await openConsole(browser.context, server.url, {
      answers: { list_files: { ok: true, value: sampleFiles } },
      storage: {
        path: JSON.stringify("/Users/ada/Music/Library"),
        "cv-theme": mode,
        "expanded-nodes": JSON.stringify(["Abba/", "Abba/Gold/", "Lab Sessions/"]),
        presets: JSON.stringify({
          presets: [
            { name: "Default", selectedNodes: ["Abba/Gold/", "Lab Sessions/2019/Take 1.wav", "loose single.mp3"] },
            { name: "Car", selectedNodes: [] },
          ],
          currentPresetName: "Default",
        }),
      },
      reducedMotion: "reduce",
    });
    await page.getByRole("treeitem", { name: "Abba", exact: true }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(out, `console-${mode}.png`) });
    // The phones card at the smallest window, scrolled into view: a phone
    // receiving files, then the same phones idle.
    const now = Date.now();
    await page.evaluate((now) => (window).__fakeHost.emit("phones-changed", {
      phones: [{
        address: "192.168.1.42", name: "pixel-7.lan", connected: true, lastSeen: now, lastSynced: now - 4_000, files: 14, bytes: 412_000_000,
        downloads: [
          { name: "02 Knowing Me.flac", received: 18_400_000, total: 28_100_000, rate: 2_300_000 },
          { name: "03 Tide Line.flac", received: 2_100_000, total: 31_500_000, rate: 900_000 },
        ],
        moreDownloads: 3,
      }],
    }), now);
    await page.getByText("Syncing", { exact: true }).waitFor();
    await page.locator(".cv-next").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(out, mode === "light" ? "console-phone.png" : "console-dark-phone.png") });
    await page.evaluate((now) => (window).__fakeHost.emit("phones-changed", {
      phones: [
        { address: "192.168.1.42", name: "pixel-7.lan", connected: true, lastSeen: now - 360_000, lastSynced: now - 360_000, files: 19, bytes: 537_000_000, downloads: [], moreDownloads: 0 },
        { address: "192.168.1.57", connected: false, lastSeen: now - 120_000, files: 0, bytes: 0, downloads: [], moreDownloads: 0 },
      ],
    }), now);
    await page.getByText("Last synced 6 min ago").waitFor();
    await page.locator(".cv-next").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(out, mode === "light" ? "console-phone-idle.png" : "console-dark-phone-idle.png") });
    await page.evaluate(() => (window).__fakeHost.emit("phones-changed", { phones: [] }));
    if (mode === "dark") {
      await page.getByRole("button", { name: "Preset: Default" }).click();
      await page.getByRole("menuitem", { name: "Delete Car preset" }).click();
      await page.getByRole("alertdialog").waitFor();
      await page.screenshot({ path: join(out, "console-dark-delete-preset.png") });
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("button", { name: /^Sort by/ }).click();
      await page.screenshot({ path: join(out, "console-dark-menus.png") });
    }
    await page.close();
  }
  for (const mode of ["light", "dark"]) {
    // The first screen: no folder yet, and no network either.
    const first = await openConsole(browser.context, server.url, {
      answers: { get_ip_address: { ok: false, value: "No private LAN IPv4 address is available" } },
      storage: { "cv-theme": mode },
      reducedMotion: "reduce",
    });
    await first.getByRole("button", { name: "Choose a folder" }).waitFor();
    await first.getByText("Private LAN unavailable").waitFor();
    await first.evaluate(() => document.fonts.ready);
    await first.screenshot({ path: join(out, mode === "light" ? "console-empty.png" : "console-dark-empty.png") });
    await first.close();

    // Ticks kept from another folder, which name nothing in this one.
    const nothing = await openConsole(browser.context, server.url, {
      answers: { list_files: { ok: true, value: sampleFiles } },
      storage: {
        path: JSON.stringify("/Users/ada/Music/Library"),
        "cv-theme": mode,
        presets: JSON.stringify({ presets: [{ name: "Default", selectedNodes: ["Jazz/", "Live/1998/"] }], currentPresetName: "Default" }),
      },
      reducedMotion: "reduce",
    });
    await nothing.getByRole("button", { name: "Clear selection", exact: true }).waitFor();
    await nothing.evaluate(() => document.fonts.ready);
    await nothing.screenshot({ path: join(out, mode === "light" ? "console-nothing-shared.png" : "console-dark-nothing-shared.png") });
    await nothing.close();
  }
  // A root the host cannot find, at the window's smallest size.
  const missing = await openConsole(browser.context, server.url, {
    folderState: "missing",
    storage: { path: JSON.stringify("/media/ada/USB Stick/Music") },
    reducedMotion: "reduce",
  });
  await missing.getByText("This folder doesn't exist").waitFor();
  await missing.getByText("0 files").waitFor({ timeout: 4000 });
  await missing.screenshot({ path: join(out, "console-missing-folder.png") });
  await missing.close();
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots written to ${out}`);
