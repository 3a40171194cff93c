import { describe, expect, it } from "vitest";
import { askedText, downloadText, phoneLine, phonesTitle, timeLeft } from "../src/components/NextStepCard";
import type { Phone } from "../src/state";

const now = 1_765_900_000_000;
const phone: Phone = {
  address: "192.168.1.40",
  connected: false,
  lastSeen: now - 90_000,
  files: 1,
  bytes: 0,
  downloads: [],
  moreDownloads: 0,
};
const song = { name: "01 Tide Line.flac", received: 12_300_000, total: 27_000_000, rate: 2_100_000 };

describe("a phone's line on the Next step card", () => {
  it.each([
    ["without a name, the address alone", phone, "192.168.1.40 · asked 1 min ago · 1 file"],
    ["with the LAN's name, the name and then the address", { ...phone, name: "pixel-7.lan" },
      "pixel-7.lan (192.168.1.40) · asked 1 min ago · 1 file"],
    ["connected, no time", { ...phone, connected: true, files: 3 }, "192.168.1.40 · connected · 3 files"],
    ["receiving a file", { ...phone, connected: true, downloads: [song] }, "192.168.1.40 · syncing · 1 file"],
    ["many files, in the locale's digit grouping", { ...phone, connected: true, files: 20_000 },
      `192.168.1.40 · connected · ${(20_000).toLocaleString()} files`],
  ])("%s", (_, p, start) => {
    expect(phoneLine(p, now).startsWith(start)).toBe(true);
  });

  it("says how long ago in calm steps", () => {
    expect([0, 4_999, 5_000, 59_999, 60_000, 3_600_000].map((ago) => askedText(now - ago, now))).toEqual([
      "just now", "just now", "5 s ago", "59 s ago", "1 min ago", "60 min ago",
    ]);
  });
});

describe("the card's title says what is happening", () => {
  const idle = { ...phone, connected: true, lastSynced: now - 6 * 60_000 };
  it.each([
    ["a file on its way", [idle, { ...phone, downloads: [song] }], "Syncing"],
    ["only downloads past the named few", [{ ...phone, moreDownloads: 2 }], "Syncing"],
    ["idle after a sync, the latest one", [idle, { ...phone, lastSynced: now - 60_000 }], "Last synced 1 min ago"],
    ["connected, nothing received yet", [{ ...phone, connected: true }], "Connected"],
    ["gone, nothing received", [phone], "Phone seen 1 min ago"],
  ])("%s", (_, phones, title) => {
    expect(phonesTitle(phones, now)).toBe(title);
  });
});

describe("a download's figures", () => {
  it.each([
    ["under way, with speed and time left", song, "45% · 12.3 MB of 27 MB · 2.1 MB/s · 7 s left"],
    ["speed not known yet", { ...song, rate: 0 }, "45% · 12.3 MB of 27 MB"],
    ["just begun", { ...song, received: 0, rate: 0 }, "0% · 0 B of 27 MB"],
    ["nearly there, never 100% before it is", { ...song, received: 26_999_999 }, "99% · 27 MB of 27 MB · 2.1 MB/s · 1 s left"],
  ])("%s", (_, d, text) => {
    expect(downloadText(d)).toBe(text);
  });

  it("puts the time left in the unit a person reads", () => {
    expect([0.2, 59, 61, 3_599, 3_700].map(timeLeft)).toEqual(["1 s left", "59 s left", "2 min left", "1 h left", "1 h 2 min left"]);
  });
});
