import { describe, expect, it } from "vitest";
import { computerName, fileCountText, formatModifiedTime, formatSize, getErrorMessage, sourceLabel } from "../src/format";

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
