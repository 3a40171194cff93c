import { describe, expect, it } from "vitest";
import {
  addressProblemText,
  computerName,
  fileCountText,
  formatCount,
  formatModifiedTime,
  formatSize,
  getErrorMessage,
  sharingText,
  sourceLabel,
} from "../src/format";

describe("formatSize", () => {
  it.each([
    [0, 2, "0 B"],
    [1, 2, "1 B"],
    [999, 2, "999 B"],
    [1000, 2, "1 kB"],
    [1536, 2, "1.54 kB"],
    [1005, 2, "1.01 kB"], // half up, where binary floating point would give 1.00
    [1_010_000, 2, "1.01 MB"],
    [2_000_000, 2, "2 MB"],
    [999_999, 2, "1 MB"],
    [999_994_999, 2, "999.99 MB"],
    [1_000_000_000, 2, "1 GB"],
    [115_913_400, 2, "115.91 MB"],
    [1400, 0, "1 kB"],
    [1500, 0, "2 kB"],
    [999_500, 0, "1 MB"],
    [1e27, 2, "1000 YB"], // the last unit does not roll over
    [2.5e27, 2, "2500 YB"],
  ])("%d bytes, %d decimals → %s", (bytes, decimals, text) => expect(formatSize(bytes, decimals)).toBe(text));
});

describe("formatModifiedTime", () => {
  it("writes the local calendar date with zero padding", () => {
    const time = new Date(2024, 2, 9, 23, 59).getTime();
    expect(formatModifiedTime(time)).toBe("2024-03-09");
    expect(formatModifiedTime(new Date(2023, 11, 31, 0, 0).getTime())).toBe("2023-12-31");
  });
});

describe("getErrorMessage", () => {
  it.each([
    ["can't list files", "can't list files"],
    [new Error("boom"), "boom"],
    [{ message: "from a record" }, "from a record"],
    [{ message: 42 }, "Something went wrong"],
    [{ code: 7 }, "Something went wrong"],
    [null, "Something went wrong"],
    [undefined, "Something went wrong"],
  ])("%j → %s", (error, text) => expect(getErrorMessage(error)).toBe(text));
});

describe("sourceLabel", () => {
  it.each([
    ["", "Not selected"],
    ["/Volumes/Media/Music", "Music"],
    ["/Volumes/Media/Music/", "/Volumes/Media/Music/"],
    ["C:\\Users\\ada\\Music", "Music"],
    ["Music", "Music"],
  ])("%s → %s", (path, label) => expect(sourceLabel(path)).toBe(label));
});

describe("fileCountText", () => {
  it("groups digits and keeps the plural", () => {
    expect([0, 1, 1234].map(fileCountText)).toEqual(["0 files", "1 files", (1234).toLocaleString() + " files"]);
  });
});

describe("counts in the locale's digit grouping", () => {
  it.each([
    ["en-US", 20_000, "20,000"],
    ["en-US", 999, "999"],
    ["de-DE", 1_234_567, "1.234.567"],
    ["fr-FR", 20_000, "20\u202f000"],
  ])("%s writes %d as %s", (locale, count, text) => expect(formatCount(count, locale)).toBe(text));

  it.each([
    ["nothing ticked: everything in the folder", "Music", 17, 17, false, "Sharing everything in Music — 17 files"],
    ["nothing ticked in a large folder", "Music", 20_000, 20_000, false, "Sharing everything in Music — 20,000 files"],
    ["some ticked", "Music", 8, 17, true, "Sharing 8 of 17 files"],
    ["ticks that name nothing here", "Music", 0, 17, true, "Sharing 0 of 17 files"],
    ["large counts on both sides", "Music", 1_500, 20_000, true, "Sharing 1,500 of 20,000 files"],
    ["an empty folder", "Empty", 0, 0, false, "Sharing everything in Empty — 0 files"],
  ])("says what is shared with %s", (_, label, shared, total, ticked, text) =>
    expect(sharingText(label, shared, total, ticked, "en-US")).toBe(text),
  );
});

describe("addressProblemText", () => {
  it.each([
    ["failed to determine default IPv4 route", "Not connected to a network"],
    ["getifaddrs failed", "Not connected to a network"],
    ["failed to create route lookup socket", "Not connected to a network"],
    ["failed to read routed local address", "Not connected to a network"],
    ["failed to determine default IPv4 route: Network is unreachable", "Not connected to a network"],
    // The host's own words are shown as they come.
    ["No private LAN IPv4 address is available", "No private LAN IPv4 address is available"],
    [
      "Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.",
      "Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.",
    ],
    // Only the whole failure, not a sentence that happens to start alike.
    ["failed to determine default IPv4 route cache size", "failed to determine default IPv4 route cache size"],
    ["", ""],
  ])("%j → %j", (reason, shown) => expect(addressProblemText(reason)).toBe(shown));
});

describe("computerName", () => {
  it.each([
    ["MacIntel", "Mac"],
    ["Linux x86_64", "computer"],
    ["Win32", "computer"],
    ["", "computer"],
  ])("calls a %j machine a %j", (platform, name) => {
    expect(computerName(platform)).toBe(name);
  });
});
