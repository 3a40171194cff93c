import { afterEach, describe, expect, it, vi } from "vitest";
import { HostUnavailableError, downloadAndInstall, listen, setPaths } from "../src/host";

afterEach(() => {
  delete window.corvane;
});

/** Records posted messages; the test answers through window.__corvane. */
function fakeHandler() {
  const posted: { id?: number; cmd: string; args?: Record<string, unknown> }[] = [];
  window.corvane = { postMessage: (text: string) => void posted.push(JSON.parse(text)) };
  return posted;
}

describe("host bridge", () => {
  it("fails at once with a clear error when no host is present", async () => {
    await expect(setPaths("/Music", [])).rejects.toBeInstanceOf(HostUnavailableError);
    await expect(setPaths("/Music", [])).rejects.toThrow(/host is not available.*set_paths/);
  });

  it("posts a tagged call and settles it with the host's value or error text", async () => {
    const posted = fakeHandler();
    const ok = setPaths("/Music", ["Rock/"]);
    const failed = setPaths("", []);
    expect(posted).toEqual([
      { id: expect.any(Number), cmd: "set_paths", args: { path: "/Music", selectedRoots: ["Rock/"] } },
      { id: expect.any(Number), cmd: "set_paths", args: { path: "", selectedRoots: [] } },
    ]);
    window.__corvane!.settle(posted[1].id!, false, '"Private LAN sharing is unavailable on this network"');
    window.__corvane!.settle(posted[0].id!, true, "null");
    await expect(ok).resolves.toBeNull();
    await expect(failed).rejects.toBe("Private LAN sharing is unavailable on this network");
    // A late or unknown answer is ignored.
    expect(() => window.__corvane!.settle(9999, true, "null")).not.toThrow();
  });

  it("rejects an answer that is not JSON instead of hanging", async () => {
    const posted = fakeHandler();
    const call = setPaths("/Music", []);
    window.__corvane!.settle(posted[0].id!, true, "{oops");
    await expect(call).rejects.toThrow(/not JSON/);
  });

  it("delivers events after the subscription is confirmed and stops after unlisten", async () => {
    const posted = fakeHandler();
    const handler = vi.fn();
    const subscribing = listen("check-for-updates", handler);
    window.__corvane!.emit("check-for-updates", "null");
    expect(handler).not.toHaveBeenCalled();
    const call = posted.find((message) => message.cmd === "event.listen")!;
    expect(call.args).toEqual({ event: "check-for-updates" });
    window.__corvane!.settle(call.id!, true, "4");
    const unlisten = await subscribing;
    window.__corvane!.emit("check-for-updates", "null");
    window.__corvane!.emit("other", "null");
    expect(handler).toHaveBeenCalledTimes(1);
    unlisten();
    expect(posted.at(-1)).toMatchObject({ cmd: "event.unlisten", args: { event: "check-for-updates", id: 4 } });
    window.__corvane!.emit("check-for-updates", "null");
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("routes download progress on the call's own channel", async () => {
    const posted = fakeHandler();
    const events: unknown[] = [];
    const installing = downloadAndInstall((event) => events.push(event));
    const call = posted.find((message) => message.cmd === "updater.download_and_install")!;
    const channel = call.args!.channel as number;
    window.__corvane!.progress(channel, '{"event":"Started","data":{"contentLength":10}}');
    window.__corvane!.progress(channel + 1, '{"event":"Finished"}');
    window.__corvane!.settle(call.id!, true, "null");
    await installing;
    window.__corvane!.progress(channel, '{"event":"Finished"}');
    expect(events).toEqual([{ event: "Started", data: { contentLength: 10 } }]);
  });
});
