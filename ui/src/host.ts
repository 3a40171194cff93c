// The one module that talks to the desktop host. The wire protocol is written
// down in docs/bridge.md; keep the two in step.
//
// page → host: a JSON text {"id", "cmd", "args"} posted to the script message
//              handler named "corvane";
// host → page: window.__corvane.settle(id, ok, json) answers a call,
//              window.__corvane.emit(name, json) delivers an event,
//              window.__corvane.progress(channel, json) reports progress.
// Values travel as JSON text in a string: JSON.parse reads a large listing
// many times faster than the script parser reads the same data as a literal.

import type { ListedFile } from "./state";

type Settle = (id: number, ok: boolean, json: string) => void;
type Emit = (event: string, json: string) => void;
type Progress = (channel: number, json: string) => void;

export interface BridgeSurface {
  settle: Settle;
  emit: Emit;
  progress: Progress;
}

interface MessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    __corvane?: BridgeSurface;
    corvane?: MessageHandler;
    webkit?: { messageHandlers?: { corvane?: MessageHandler } };
    chrome?: { webview?: MessageHandler };
  }
}

export class HostUnavailableError extends Error {
  constructor(command: string) {
    super(`The Corvane Sync host is not available, so "${command}" cannot run. Open the console from the Corvane Sync app.`);
    this.name = "HostUnavailableError";
  }
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

const pending = new Map<number, Pending>();

class MalformedAnswerError extends Error {}

function decode(json: unknown): unknown {
  // Tolerate a host that hands over plain values instead of JSON text.
  if (typeof json !== "string") return json;
  try {
    return JSON.parse(json);
  } catch {
    throw new MalformedAnswerError(`The Corvane Sync host sent an answer that is not JSON: ${json.slice(0, 80)}`);
  }
}
const listeners = new Map<string, Set<(payload: unknown) => void>>();
const progressHandlers = new Map<number, (payload: unknown) => void>();
let nextCallId = 1;
let nextChannel = 1;
let installed = false;

// wxWebView exposes the handler as window.corvane on every back end; the two
// platform-native spellings are accepted too so that a host built on the bare
// engines needs no shim.
function findPoster(): ((text: string) => void) | undefined {
  if (typeof window === "undefined") return undefined;
  const handler = window.corvane ?? window.webkit?.messageHandlers?.corvane ?? window.chrome?.webview;
  if (!handler || typeof handler.postMessage !== "function") return undefined;
  return (text) => handler.postMessage(text);
}

/** Puts the answer surface in place and tells the host that queued events may come. */
export function installBridge(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  window.__corvane = {
    settle(id, ok, json) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      let value: unknown;
      try {
        value = decode(json);
      } catch (error) {
        call.reject(error);
        return;
      }
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    emit(event, json) {
      const handlers = listeners.get(event);
      if (!handlers || handlers.size === 0) return;
      let payload: unknown;
      try {
        payload = decode(json);
      } catch (error) {
        console.error(`Dropped ${event}:`, error);
        return;
      }
      for (const handler of [...handlers]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(`Listener for ${event} failed:`, error);
        }
      }
    },
    progress(channel, json) {
      const handler = progressHandlers.get(channel);
      if (!handler) return;
      try {
        handler(decode(json));
      } catch (error) {
        console.error("Dropped progress report:", error);
      }
    },
  };
  findPoster()?.(JSON.stringify({ cmd: "bridge.ready" }));
}

/** Calls a host command. Fails at once with HostUnavailableError when there is no host. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  installBridge();
  const post = findPoster();
  if (!post) return Promise.reject(new HostUnavailableError(cmd));
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      post(JSON.stringify({ id, cmd, args }));
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
}

// ---------------------------------------------------------------------------
// The application's own commands

export const getHostname = () => invoke<string>("get_hostname");
export const getIpAddress = () => invoke<string>("get_ip_address");
export const setPaths = (path: string, selectedRoots: string[]) => invoke<null>("set_paths", { path, selectedRoots });
export const listFiles = () => invoke<ListedFile[]>("list_files");

/** What is shared and where, as the "share-changed" event tells it; read with parseShareState. */
export const getShareState = () => invoke<unknown>("get_share_state");

// ---------------------------------------------------------------------------
// Events

/**
 * Subscribes to a host event. The handler is live once the host has confirmed
 * the subscription; the returned function ends it.
 */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const subscription = await invoke<number>("event.listen", { event });
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const own = (payload: unknown) => handler(payload);
  set.add(own);
  return () => {
    listeners.get(event)?.delete(own);
    invoke("event.unlisten", { event, id: subscription }).catch((error) => console.error("Failed to stop listening:", error));
  };
}

// ---------------------------------------------------------------------------
// Facilities

export type DialogKind = "info" | "warning" | "error";

/** Native folder chooser: one folder, or null when the user cancels. */
export const openFolder = () => invoke<string | null>("dialog.open_folder", { directory: true, multiple: false });

export const message = (text: string, options: { title: string; kind: DialogKind }) =>
  invoke<null>("dialog.message", { message: text, title: options.title, kind: options.kind });

/** Two-button question; true when the user pressed `okLabel`. */
export const ask = (text: string, options: { title: string; kind: DialogKind; okLabel: string; cancelLabel: string }) =>
  invoke<boolean>("dialog.ask", {
    message: text,
    title: options.title,
    kind: options.kind,
    okLabel: options.okLabel,
    cancelLabel: options.cancelLabel,
  });

export const getVersion = () => invoke<string>("app.version");
export const relaunch = () => invoke<null>("process.relaunch");

export interface UpdateOffer {
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const checkUpdate = () => invoke<UpdateOffer | null>("updater.check");

/** Downloads and installs the offer found by the last check; progress comes as events. */
export async function downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void> {
  const channel = nextChannel++;
  progressHandlers.set(channel, (payload) => onEvent(payload as DownloadEvent));
  try {
    await invoke<null>("updater.download_and_install", { channel });
  } finally {
    progressHandlers.delete(channel);
  }
}
