// The host's side of the wire cases in docs/bridge-cases.json, read by the
// page's bridge: each script the host runs must decode to the value, error,
// event payload or progress report the case names. The host's tests check
// that it writes exactly these scripts.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { downloadAndInstall, invoke, listen } from "../src/host";

interface SettleCase {
  name: string;
  id: number;
  ok: boolean;
  script: string;
  value?: unknown;
  error?: string;
}
interface EventCase {
  event: string;
  script: string;
  payload: unknown;
}
interface ProgressCase {
  channel: number;
  script: string;
  payload: unknown;
}
interface WireCases {
  answers: SettleCase[];
  calls: SettleCase[];
  events: EventCase[];
  progress: ProgressCase[];
}

// Vitest runs in ui/, the page's root.
const cases = JSON.parse(readFileSync(resolve(process.cwd(), "..", "docs", "bridge-cases.json"), "utf8")) as WireCases;

type Posted = { id?: number; cmd: string; args?: Record<string, unknown> };

function fakeHandler(): Posted[] {
  const posted: Posted[] = [];
  window.corvane = { postMessage: (text: string) => void posted.push(JSON.parse(text)) };
  return posted;
}

// As the web view runs a host script: whole, in the page's global scope.
const runScript = (script: string) => (0, eval)(script);

// The page numbers its own calls and channels; only that number is swapped,
// the escaped text under test stays as the host wrote it.
const renumbered = (script: string, n: number) => script.replace(/^(window\.__corvane\.(?:settle|progress)\()\d+,/, `$1${n},`);

afterEach(() => {
  delete window.corvane;
});

describe("wire cases", () => {
  it.each([...cases.answers, ...cases.calls])("decodes $name", async (c) => {
    const posted = fakeHandler();
    const call = invoke("probe");
    const script = renumbered(c.script, posted.at(-1)!.id!);
    runScript(script);
    if (c.ok) await expect(call).resolves.toEqual(c.value);
    else await expect(call).rejects.toEqual(c.error);
  });

  it.each(cases.events)("delivers the event $event", async (c) => {
    const posted = fakeHandler();
    const received: unknown[] = [];
    const subscribing = listen(c.event, (payload) => received.push(payload));
    window.__corvane!.settle(posted.at(-1)!.id!, true, "1");
    const unlisten = await subscribing;
    runScript(c.script);
    expect(received).toEqual([c.payload]);
    unlisten();
  });

  it.each(cases.progress)("reports progress on channel $channel", async (c) => {
    const posted = fakeHandler();
    const events: unknown[] = [];
    const installing = downloadAndInstall((event) => events.push(event));
    const call = posted.at(-1)!;
    runScript(renumbered(c.script, call.args!.channel as number));
    window.__corvane!.settle(call.id!, true, "null");
    await installing;
    expect(events).toEqual([c.payload]);
  });
});
