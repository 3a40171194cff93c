import { beforeEach, describe, expect, it, vi } from "vitest";

const host = vi.hoisted(() => ({
  checkUpdate: vi.fn(),
  getVersion: vi.fn(),
  message: vi.fn(),
  ask: vi.fn(),
  downloadAndInstall: vi.fn(),
  relaunch: vi.fn(),
}));
vi.mock("../src/host", () => host);
const toastError = vi.hoisted(() => vi.fn());
const toastPlain = vi.hoisted(() => vi.fn());
vi.mock("react-hot-toast", () => ({ default: Object.assign(toastPlain, { error: toastError }) }));

import { checkForUpdates, offerText, runAutomaticCheck, runManualCheck, shortened } from "../src/updates";

const TITLE = "Corvane Sync Update";
let log: string[];

beforeEach(() => {
  vi.clearAllMocks();
  log = [];
  vi.spyOn(console, "log").mockImplementation((line: string) => void log.push(line));
  vi.spyOn(console, "error").mockImplementation(() => {});
  host.getVersion.mockResolvedValue("3.11.0");
  host.message.mockResolvedValue(null);
  host.relaunch.mockResolvedValue(null);
});

describe("checkForUpdates", () => {
  it("tells a manual check that the app is current, and keeps quiet for the automatic one", async () => {
    host.checkUpdate.mockResolvedValue(null);
    await checkForUpdates({ notifyWhenCurrent: false });
    expect(host.message).not.toHaveBeenCalled();
    await checkForUpdates({ notifyWhenCurrent: true });
    expect(host.message).toHaveBeenCalledWith(
      "Current version: 3.11.0\nLatest version: 3.11.0\n\nCorvane Sync is already up to date.",
      { title: TITLE, kind: "info" },
    );
  });

  it.each([
    [undefined, "Current version: 3.11.0\nLatest version: 3.12.0\n\nInstall this update now?"],
    ["", "Current version: 3.11.0\nLatest version: 3.12.0\n\nInstall this update now?"],
    ["Faster scans.", "Current version: 3.11.0\nLatest version: 3.12.0\n\nInstall this update now?\n\nFaster scans."],
  ])("asks with notes %j and logs a skipped offer", async (body, text) => {
    host.checkUpdate.mockResolvedValue({ currentVersion: "3.11.0", version: "3.12.0", date: "2025-01-02", body });
    host.ask.mockResolvedValue(false);
    await checkForUpdates({ notifyWhenCurrent: false });
    expect(host.ask).toHaveBeenCalledWith(text, { title: TITLE, kind: "info", okLabel: "Install Update", cancelLabel: "Later" });
    expect(log).toEqual([`found update 3.12.0 from 2025-01-02 with notes ${body}`, "skipped update 3.12.0"]);
    expect(host.downloadAndInstall).not.toHaveBeenCalled();
  });

  it.each([
    [1200, ["started downloading 1200 bytes", "downloaded 500 from 1200", "downloaded 1200 from 1200"]],
    [undefined, ["started downloading 0 bytes", "downloaded 500 from 0", "downloaded 1200 from 0"]],
  ])("installs with length %j, logging progress, then relaunches", async (contentLength, progress) => {
    host.checkUpdate.mockResolvedValue({ currentVersion: "3.11.0", version: "3.12.0", date: "d", body: "n" });
    host.ask.mockResolvedValue(true);
    host.downloadAndInstall.mockImplementation(async (onEvent) => {
      onEvent({ event: "Started", data: { contentLength } });
      onEvent({ event: "Progress", data: { chunkLength: 500 } });
      onEvent({ event: "Progress", data: { chunkLength: 700 } });
      onEvent({ event: "Finished" });
    });
    await checkForUpdates({ notifyWhenCurrent: false });
    expect(log.slice(1)).toEqual([...progress, "download finished", "update installed"]);
    expect(host.relaunch).toHaveBeenCalledOnce();
  });

  it("does not relaunch when the install fails", async () => {
    host.checkUpdate.mockResolvedValue({ currentVersion: "3.11.0", version: "3.12.0" });
    host.ask.mockResolvedValue(true);
    host.downloadAndInstall.mockRejectedValue("signature mismatch");
    await expect(checkForUpdates({ notifyWhenCurrent: true })).rejects.toMatchObject({ message: "signature mismatch" });
    expect(host.relaunch).not.toHaveBeenCalled();
  });

  // A feed's notes go into a native question: a megabyte of them would push
  // its buttons off screen and freeze the app while it lays them out.
  it("cuts long notes at a character, never inside one", () => {
    const notes = "🎵".repeat(300_000);
    const text = offerText({ currentVersion: "3.11.0", version: "3.12.0", body: notes });
    expect(text.length).toBeLessThan(5000);
    expect(text.endsWith("🎵…")).toBe(true);
    expect(shortened("short notes", 2000)).toBe("short notes");
    expect(shortened("abc def", 4)).toBe("abc…");
  });
});

describe("manual and automatic checks", () => {
  it("runs one manual check at a time and shows its failure for 5000 ms", async () => {
    let fail!: (reason: unknown) => void;
    host.checkUpdate.mockReturnValue(new Promise((_, reject) => (fail = reject)));
    const first = runManualCheck();
    expect(first).toBeDefined();
    expect(runManualCheck()).toBeUndefined();
    expect(toastPlain).toHaveBeenCalledWith("Corvane Sync is already checking for updates.", { duration: 3000 });
    expect(host.checkUpdate).toHaveBeenCalledOnce();
    fail("update endpoint unreachable");
    await first;
    expect(toastError).toHaveBeenCalledWith("update endpoint unreachable", { duration: 5000 });
    // The marker is cleared: the next request checks again.
    host.checkUpdate.mockResolvedValue(null);
    await runManualCheck();
    expect(host.checkUpdate).toHaveBeenCalledTimes(2);
  });

  it("only logs a failed automatic check", async () => {
    host.checkUpdate.mockRejectedValue("offline");
    await runAutomaticCheck();
    expect(toastError).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith("Update check failed:", "offline");
  });

  it("shows a failed install the user asked for at start as the menu's check does", async () => {
    host.checkUpdate.mockResolvedValue({ currentVersion: "3.11.0", version: "3.12.0" });
    host.ask.mockResolvedValue(true);
    host.downloadAndInstall.mockRejectedValue("The update package could not be unpacked.");
    await runAutomaticCheck();
    expect(toastError).toHaveBeenCalledWith("The update package could not be unpacked.", { duration: 5000 });
  });
});
