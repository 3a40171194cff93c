import { describe, expect, it } from "vitest";
import { askedText, phoneLine } from "../src/components/NextStepCard";

describe("a phone's line on the Next step card", () => {
  const now = 1_765_900_000_000;
  const phone = { address: "192.168.1.40", connected: false, lastSeen: now - 90_000, files: 1, bytes: 0, downloads: [] };

  it.each([
    ["without a name, the address alone", phone, "192.168.1.40 · asked 1 min ago · 1 file"],
    ["with the LAN's name, the name and then the address", { ...phone, name: "pixel-7.lan" },
      "pixel-7.lan (192.168.1.40) · asked 1 min ago · 1 file"],
    ["connected, no time", { ...phone, connected: true, files: 3 }, "192.168.1.40 · connected · 3 files"],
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
