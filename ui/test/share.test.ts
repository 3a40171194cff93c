import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { createStore } from "jotai";
import { beforeEach, describe, expect, it } from "vitest";
import { shownAddress } from "../src/components/ConnectionSection";
import { nextStepTexts } from "../src/components/NextStepCard";
import { PathAtom, ShareArrivedAtom, ShareAtom, folderProblem, nextStep, parseShareState, shareToast, type NextStep, type ShareState } from "../src/state";

const serving: ShareState = {
  folder: "/Music",
  folderState: "ok",
  roots: [],
  phase: "serving",
  address: "192.168.1.20",
  port: 41324,
  why: null,
};
const share = (changes: Partial<ShareState>): ShareState => ({ ...serving, ...changes });
const portTaken = "Could not start local sharing on 192.168.1.20:41324 because another program is using that port.";
const noAddress = "Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.";
const idle = share({ folder: "", folderState: "none", phase: "idle" });

describe("parseShareState", () => {
  it.each([
    ["serving", serving],
    ["not sharing, with the address it tried", share({ phase: "notSharing", why: portTaken })],
    ["idle without an address", share({ folder: "", folderState: "none", phase: "idle", address: null, why: noAddress })],
    ["starting with roots", share({ phase: "starting", roots: ["Rock/", "Jazz/x.flac"] })],
  ])("takes %s", (_, payload) => expect(parseShareState(JSON.parse(JSON.stringify(payload)))).toEqual(payload));

  it("keeps only the members it knows, in a copy", () => {
    const payload = { ...serving, roots: ["Rock/"], leaseSeconds: 3600 };
    const parsed = parseShareState(payload)!;
    expect(parsed).toEqual({ ...serving, roots: ["Rock/"] });
    payload.roots.push("Jazz/");
    expect(parsed.roots).toEqual(["Rock/"]);
  });

  it.each([
    ["null", null],
    ["a list", [serving]],
    ["a text", JSON.stringify(serving)],
    ["no why", (({ why: _, ...rest }) => rest)(serving)],
    ["an unknown phase", share({ phase: "listening" as ShareState["phase"] })],
    ["an unknown folder state", share({ folderState: "gone" as ShareState["folderState"] })],
    ["roots that are not texts", { ...serving, roots: [1] }],
    ["an address that is a number", { ...serving, address: 3232235796 }],
    ["a port in quotes", { ...serving, port: "41324" }],
    ["a port with a fraction", { ...serving, port: 41324.5 }],
  ])("refuses %s", (_, payload) => expect(parseShareState(payload)).toBeUndefined());

  it("reads the share-changed payloads of the wire cases as they are", () => {
    const cases = JSON.parse(readFileSync(resolve(process.cwd(), "..", "docs", "bridge-cases.json"), "utf8")) as {
      events: { event: string; payload: unknown }[];
    };
    const shares = cases.events.filter((c) => c.event === "share-changed");
    expect(shares.length).toBeGreaterThan(0);
    for (const c of shares) expect(parseShareState(c.payload)).toEqual(c.payload);
  });
});

describe("shareToast", () => {
  it.each<[string, ShareState | undefined, ShareState, string | undefined]>([
    ["the first serving after start", undefined, serving, undefined],
    ["the first serving after an idle start", idle, serving, undefined],
    ["the network moved the share", serving, share({ address: "10.0.4.17" }), "Now sharing on 10.0.4.17"],
    ["a new selection on the same address", serving, share({ roots: ["Rock/"] }), undefined],
    ["a new folder on the same address", serving, share({ folder: "/Other" }), undefined],
    ["the port came free", share({ phase: "notSharing", why: portTaken }), serving, "Sharing again on 192.168.1.20"],
    ["a network after none, elsewhere", share({ phase: "notSharing", address: null, why: noAddress }), share({ address: "10.0.4.17" }), "Sharing again on 10.0.4.17"],
    ["the folder came back", share({ folderState: "missing" }), serving, "Sharing again on 192.168.1.20"],
    ["the address moved while no folder is set", idle, share({ ...idle, address: "10.0.4.17" }), undefined],
    ["the share stopped", serving, share({ phase: "notSharing", why: portTaken }), undefined],
    ["the address moved while the folder is missing", share({ folderState: "missing" }), share({ folderState: "missing", address: "10.0.4.17" }), undefined],
    ["a run is starting", serving, share({ phase: "starting", address: "10.0.4.17" }), undefined],
  ])("%s", (_, before, next, expected) => expect(shareToast(before, next)).toBe(expected));
});

describe("a share state arriving", () => {
  beforeEach(() => localStorage.clear());

  const arrive = (states: ShareState[], path = "/Music") => {
    const store = createStore();
    store.set(PathAtom, path);
    const arrivals = states.map((state) => store.set(ShareArrivedAtom, state));
    return { store, arrivals };
  };

  it("judges a move by where it came from, past the start of the new run", () => {
    const moved = arrive([serving, share({ phase: "starting", address: null }), share({ address: "10.0.4.17" })]);
    expect(moved.arrivals.map((a) => a.toast)).toEqual([undefined, undefined, "Now sharing on 10.0.4.17"]);
    expect(moved.store.get(ShareAtom)).toEqual(share({ address: "10.0.4.17" }));

    const resumed = arrive([share({ phase: "notSharing", why: portTaken }), share({ phase: "starting" }), serving]);
    expect(resumed.arrivals.map((a) => a.toast)).toEqual([undefined, undefined, "Sharing again on 192.168.1.20"]);
  });

  it("holds the newest state, a run starting included", () => {
    const { store } = arrive([serving, share({ phase: "starting" })]);
    expect(store.get(ShareAtom)).toEqual(share({ phase: "starting" }));
  });

  it.each<[string, ShareState[], string, boolean]>([
    ["the shown root came back", [share({ folderState: "missing" }), serving], "/Music", true],
    ["it came back while a run starts", [share({ folderState: "unreadable" }), share({ phase: "starting" })], "/Music", true],
    ["it stayed readable", [serving, share({ roots: ["Rock/"] })], "/Music", false],
    ["it went missing", [serving, share({ folderState: "missing" })], "/Music", false],
    ["another folder was pushed", [share({ folderState: "missing" }), share({ folder: "/Other" })], "/Other", false],
    ["the page shows another root by now", [share({ folderState: "missing" }), serving], "/Other", false],
    ["the first state the page hears", [serving], "/Music", false],
  ])("relist when %s", (_, states, path, relist) => {
    expect(arrive(states, path).arrivals.at(-1)!.relist).toBe(relist);
  });
});

describe("folderProblem", () => {
  it.each<[string, string, ShareState | undefined, string | undefined]>([
    ["the host's word on the shown root", "/Music", share({ folderState: "missing" }), "missing"],
    ["another problem", "/Music", share({ folderState: "not-a-folder" }), "not-a-folder"],
    ["a readable root", "/Music", serving, undefined],
    ["no word yet", "/Music", undefined, undefined],
    ["a word on the root before the change", "/Other", share({ folderState: "unreadable" }), undefined],
    ["no root", "", idle, undefined],
  ])("%s", (_, path, state, expected) => expect(folderProblem(path, state)).toBe(expected));
});

describe("the address card", () => {
  const answered = { status: "answered" as const, value: "192.168.1.20" };
  const failed = { status: "failed" as const, error: "No private LAN IPv4 address is available" };

  it.each([
    ["the start's answer until the share arrives", answered, undefined, answered],
    ["the start's failure until the share arrives", failed, undefined, failed],
    ["the share's address over the start's answer", answered, share({ address: "10.0.4.17" }), { status: "answered", value: "10.0.4.17" }],
    ["the address a failed start tried", failed, share({ phase: "notSharing", why: portTaken }), answered],
    ["no address to share on", answered, share({ phase: "notSharing", address: null, why: noAddress }), { status: "failed", error: noAddress }],
    ["no address while idle", answered, share({ ...idle, address: null, why: noAddress }), { status: "failed", error: noAddress }],
    ["a run starting without an address", answered, share({ phase: "starting", address: null }), answered],
  ])("shows %s", (_, asked, state, expected) => expect(shownAddress(asked, state)).toEqual(expected));
});

describe("the Next step card", () => {
  it.each<[string, string, ShareState | undefined, NextStep]>([
    ["no folder yet", "", undefined, { kind: "choose" }],
    ["no folder, though the host has an address", "", idle, { kind: "choose" }],
    ["the folder shared", "/Music", serving, { kind: "phone" }],
    ["a new folder while the old one is still served", "/Other", serving, { kind: "phone" }],
    ["before the host's first word", "/Music", undefined, { kind: "waiting", why: "starting" }],
    ["before the folder is handed over", "/Music", idle, { kind: "waiting", why: "starting" }],
    ["while a run starts", "/Music", share({ phase: "starting" }), { kind: "waiting", why: "starting" }],
    ["while a run starts with no address yet", "/Music", share({ phase: "starting", address: null }), { kind: "waiting", why: "starting" }],
    ["the port taken", "/Music", share({ phase: "notSharing", why: portTaken }), { kind: "waiting", why: "failed" }],
    ["no network", "/Music", share({ phase: "notSharing", address: null, why: noAddress }), { kind: "waiting", why: "network" }],
    ["no network before the hand-over", "/Music", share({ ...idle, address: null, why: noAddress }), { kind: "waiting", why: "network" }],
    ["a served folder gone missing", "/Music", share({ folderState: "missing" }), { kind: "waiting", why: "folder" }],
    ["a folder that can't be read, nor served", "/Music", share({ phase: "notSharing", folderState: "unreadable", why: portTaken }), { kind: "waiting", why: "folder" }],
  ])("with %s", (_, path, state, expected) => expect(nextStep(path, state)).toEqual(expected));

  it("asks for the phone in its own words only once something is shared", () => {
    expect(nextStepTexts({ kind: "phone" })).toEqual(["Open the mobile app", "Enter the hostname or IP shown above to start syncing."]);
    const others: NextStep[] = [{ kind: "choose" }, ...(["starting", "folder", "network", "failed"] as const).map((why) => ({ kind: "waiting" as const, why }))];
    for (const step of others) {
      const [title, text] = nextStepTexts(step);
      expect(title).not.toBe("Open the mobile app");
      expect(text).not.toMatch(/hostname|IP/);
    }
  });
});
