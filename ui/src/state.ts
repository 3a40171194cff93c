import { atom } from "jotai";
import { browserStore, isString, isStringArray, persistedAtom, type KeyValueStore } from "./persist";

/** One file as the host's `list_files` reports it. */
export interface ListedFile {
  path: string;
  size: number;
  last_modified: number;
}

export interface FileNode {
  type: "file";
  id: string;
  name: string;
  size: number;
  modified: number;
}

export interface FolderNode {
  type: "folder";
  id: string;
  name: string;
  size: number;
  modified: number;
  children: Map<string, FileEntityNode>;
}

export type FileEntityNode = FileNode | FolderNode;

export type SetInclusionState = "excluded" | "included" | "partial";

export interface Preset {
  name: string;
  selectedNodes: string[];
}

export interface PresetsState {
  presets: Preset[];
  currentPresetName: string;
}

export const DEFAULT_PRESET_NAME = "Default";

export const defaultPresetsState = (): PresetsState => ({
  presets: [{ name: DEFAULT_PRESET_NAME, selectedNodes: [] }],
  currentPresetName: DEFAULT_PRESET_NAME,
});

// ---------------------------------------------------------------------------
// Pure rules

const SYNCABLE_ENDINGS = [".jpg", ".jpeg", ".webp", ".m4a", ".mp3", ".wav", ".ogg", ".opus", ".flac", ".png", ".lrc"];

/** True when a single path part carries one of the syncable file endings. */
export function pathIsFile(part: string): boolean {
  const lower = part.toLowerCase();
  return SYNCABLE_ENDINGS.some((ending) => lower.endsWith(ending));
}

export function isInSet(set: readonly string[], element: string): boolean {
  return set.includes(element);
}

/**
 * How `element` stands towards the selection `set`. An exact entry wins at
 * once; otherwise the last entry that is a prefix of the id (an ancestor) or
 * that the id is a prefix of (a descendant) decides.
 */
export function stateInSetRecursive(set: readonly string[], element: string): SetInclusionState {
  let state: SetInclusionState = "excluded";
  for (const entry of set) {
    if (entry === element) return "included";
    if (element.startsWith(entry)) state = "included";
    else if (entry.startsWith(element)) state = "partial";
  }
  return state;
}

// Names such as "7" or "2019" sort before all other children, numerically;
// "07" or "2019 Live" do not.
const MAX_INDEX_NAME = 2 ** 32 - 1;
function indexName(name: string): number | undefined {
  const length = name.length;
  if (length === 0 || length > 10) return undefined;
  if (length > 1 && name.charCodeAt(0) === 48) return undefined;
  for (let i = 0; i < length; i++) {
    const code = name.charCodeAt(i);
    if (code < 48 || code > 57) return undefined;
  }
  const value = Number(name);
  return value < MAX_INDEX_NAME ? value : undefined;
}

/**
 * A folder of the library tree. Its size and time are summed while the list
 * is read; its children map is only made when something first looks at it
 * (a folder shown open, the top level), so a library of 100,000 files does not
 * allocate 100,000 nodes to show its top level.
 */
class LibraryFolder implements FolderNode {
  readonly type = "folder" as const;
  size = 0;
  modified = 0;
  /** Subfolders by name, for finding them while the list is read. */
  readonly folders = new Map<string, LibraryFolder>();
  /** Children in the order they were first met, until `children` is read. */
  private entries: (LibraryFolder | ListedFile)[] | undefined = [];
  private map: Map<string, FileEntityNode> | undefined;

  constructor(
    readonly id: string,
    readonly name: string,
  ) {}

  addFolder(folder: LibraryFolder): void {
    this.folders.set(folder.name, folder);
    this.entries!.push(folder);
  }

  addFile(file: ListedFile): void {
    this.entries!.push(file);
  }

  get children(): Map<string, FileEntityNode> {
    if (this.map === undefined) this.map = this.materialize();
    return this.map;
  }

  private materialize(): Map<string, FileEntityNode> {
    const map = new Map<string, FileEntityNode>();
    let numeric: [number, string][] | undefined;
    for (const entry of this.entries ?? []) {
      let node: FileEntityNode;
      if (entry instanceof LibraryFolder) node = entry;
      else {
        const name = entry.path.slice(entry.path.lastIndexOf("/") + 1);
        node = { type: "file", id: entry.path, name, size: entry.size, modified: entry.last_modified };
      }
      // A repeated name replaces the earlier child but keeps its place.
      if (!map.has(node.name)) {
        const index = indexName(node.name);
        if (index !== undefined) (numeric ??= []).push([index, node.name]);
      }
      map.set(node.name, node);
    }
    this.entries = undefined;
    if (!numeric) return map;
    numeric.sort((a, b) => a[0] - b[0]);
    const ordered = new Map<string, FileEntityNode>();
    for (const [, name] of numeric) ordered.set(name, map.get(name)!);
    for (const [name, child] of map) if (!ordered.has(name)) ordered.set(name, child);
    return ordered;
  }
}

/**
 * Builds the library tree from the host's list. Every part of a path but the
 * last is a folder and the last one is the file, whatever the names look
 * like: a folder called "Live.flac" is still a folder, so its files keep
 * their own ids and each size counts once in every folder above it.
 */
export function buildFileTree(files: readonly ListedFile[] | undefined): FolderNode {
  const root = new LibraryFolder("", "root");
  if (!files) return root;
  // The host lists a folder's files together, so the chain of folders of the
  // previous file is usually the one of the next: reuse it instead of walking
  // the maps again. `chain[0]` is the root; `dir` is the last folder's id.
  let dir = "";
  let chain: LibraryFolder[] = [root];
  for (const file of files) {
    const path = file.path;
    const cut = path.lastIndexOf("/");
    if (cut + 1 !== dir.length || !path.startsWith(dir)) {
      chain = [root];
      let cursor = root;
      if (cut >= 0) {
        for (const part of path.slice(0, cut).split("/")) {
          let child = cursor.folders.get(part);
          if (child === undefined) {
            child = new LibraryFolder(`${cursor.id}${part}/`, part);
            cursor.addFolder(child);
          }
          cursor = child;
          chain.push(cursor);
        }
      }
      dir = cursor.id;
    }
    const { size, last_modified } = file;
    for (let i = 0; i < chain.length; i++) {
      const folder = chain[i];
      folder.size += size;
      if (last_modified > folder.modified) folder.modified = last_modified;
    }
    chain[chain.length - 1].addFile(file);
  }
  return root;
}

/** The selection after toggling `id`, following the inclusion rules. */
export function toggleInSelection(selection: readonly string[], id: string): string[] {
  if (stateInSetRecursive(selection, id) === "excluded") return [...selection, id];
  return selection.filter((entry) => !entry.startsWith(id));
}

export function toggleExpanded(expanded: readonly string[], id: string): string[] {
  if (isInSet(expanded, id)) return expanded.filter((entry) => entry !== id);
  return [...expanded, id];
}

export function syncableFiles(files: readonly ListedFile[] | undefined, selection: readonly string[]): readonly ListedFile[] {
  if (!files) return [];
  if (selection.length === 0) return files;
  return files.filter((file) => selection.some((entry) => file.path.startsWith(entry)));
}

/**
 * How far the selection reaches into the folder shown: an empty selection
 * shares everything; a selection whose entries name nothing in this folder
 * (ticks kept from another folder) shares nothing at all.
 */
export type SelectionReach = "everything" | "some" | "nothing";

export function selectionReach(selection: readonly string[], shared: number): SelectionReach {
  if (selection.length === 0) return "everything";
  return shared === 0 ? "nothing" : "some";
}

export function withCurrentSelection(state: PresetsState, selection: string[]): PresetsState {
  const index = state.presets.findIndex((preset) => preset.name === state.currentPresetName);
  if (index < 0) return state;
  const presets = state.presets.slice();
  presets[index] = { ...presets[index], selectedNodes: selection };
  return { presets, currentPresetName: state.currentPresetName };
}

/** The presets state as it is stored: `presets` first, each as `name`, `selectedNodes`; then `currentPresetName`. */
export function storedPresetsState(state: PresetsState): PresetsState {
  return {
    presets: state.presets.map((preset) => ({ name: preset.name, selectedNodes: preset.selectedNodes })),
    currentPresetName: state.currentPresetName,
  };
}

export function isPresetsState(value: unknown): value is PresetsState {
  if (typeof value !== "object" || value === null) return false;
  const state = value as Record<string, unknown>;
  return (
    typeof state.currentPresetName === "string" &&
    Array.isArray(state.presets) &&
    state.presets.every(
      (preset: unknown) =>
        typeof preset === "object" &&
        preset !== null &&
        typeof (preset as Preset).name === "string" &&
        isStringArray((preset as Preset).selectedNodes),
    )
  );
}

// ---------------------------------------------------------------------------
// State cells

export const PathAtom = persistedAtom<string>("path", "", isString);

/** Absent (undefined) until the first listing, or until a push settles with no root. */
export const ListedFilesAtom = atom<ListedFile[] | undefined>(undefined);

export const FileNodesAtom = atom((get) => ({ rootNode: buildFileTree(get(ListedFilesAtom)) }));

export const PresetsAtom = persistedAtom<PresetsState>("presets", defaultPresetsState(), isPresetsState, storedPresetsState);

const EMPTY_SELECTION: string[] = [];

export const CurrentPresetSelectedNodesAtom = atom((get) => {
  const { presets, currentPresetName } = get(PresetsAtom);
  return presets.find((preset) => preset.name === currentPresetName)?.selectedNodes ?? EMPTY_SELECTION;
});

export const SelectedFileNodesAtom = atom(
  (get) => get(CurrentPresetSelectedNodesAtom),
  (get, set, selection: string[]) => {
    const current = get(PresetsAtom);
    const next = withCurrentSelection(current, selection);
    if (next !== current) set(PresetsAtom, next);
  },
);

export const ToggleSelectedFileNodesAtom = atom(null, (get, set, id: string) => {
  set(SelectedFileNodesAtom, toggleInSelection(get(SelectedFileNodesAtom), id));
});

export const ExpandedFolderNodesAtom = persistedAtom<string[]>("expanded-nodes", [], isStringArray);

export const ToggleExpandedFileNodesAtom = atom(null, (get, set, id: string) => {
  set(ExpandedFolderNodesAtom, toggleExpanded(get(ExpandedFolderNodesAtom), id));
});

export const SyncableFilesAtom = atom((get) => syncableFiles(get(ListedFilesAtom), get(SelectedFileNodesAtom)));

export const SyncableFileCountAtom = atom((get) => get(SyncableFilesAtom).length);

export const SelectionReachAtom = atom((get) => selectionReach(get(SelectedFileNodesAtom), get(SyncableFileCountAtom)));

export const SyncableFileSizeAtom = atom((get) => {
  let total = 0;
  for (const file of get(SyncableFilesAtom)) total += file.size;
  return total;
});

// ---------------------------------------------------------------------------
// Legacy selection

/**
 * Moves the selection kept before presets existed ("selected-nodes") into the
 * "Default" preset. Presets stored beside it are kept: only "Default" takes
 * the legacy selection and becomes current. A text that does not parse stays
 * stored so the next start can try again.
 */
export function migrateLegacySelection(store: KeyValueStore | undefined = browserStore()): void {
  if (!store) return;
  if (typeof store.getItem !== "function" || typeof store.setItem !== "function" || typeof store.removeItem !== "function") return;
  const legacy = store.getItem("selected-nodes");
  if (legacy === null || legacy === "") return;
  let selectedNodes: unknown;
  try {
    selectedNodes = JSON.parse(legacy);
  } catch (error) {
    console.error("Failed to migrate selected nodes:", error);
    return;
  }
  if (!isStringArray(selectedNodes)) {
    console.error("Failed to migrate selected nodes:", new TypeError("not a list of ids"));
    return;
  }
  let existing: PresetsState | undefined;
  try {
    const stored: unknown = JSON.parse(store.getItem("presets") ?? "");
    if (isPresetsState(stored)) existing = stored;
  } catch {
    existing = undefined;
  }
  const presets = (existing?.presets ?? []).map((preset) =>
    preset.name === DEFAULT_PRESET_NAME ? { name: DEFAULT_PRESET_NAME, selectedNodes } : preset,
  );
  if (!presets.some((preset) => preset.name === DEFAULT_PRESET_NAME)) {
    presets.unshift({ name: DEFAULT_PRESET_NAME, selectedNodes });
  }
  store.setItem("presets", JSON.stringify(storedPresetsState({ presets, currentPresetName: DEFAULT_PRESET_NAME })));
  store.removeItem("selected-nodes");
}

/** A download under way, as far as the phone has acknowledged it. */
export interface PhoneDownload {
  name: string;
  /** Bytes the phone has acknowledged (not merely handed to its connection). */
  received: number;
  total: number;
  /** Bytes a second over the last few seconds; 0 while unknown. */
  rate: number;
}

/** A phone the host has seen lately, as its "phones-changed" event tells. */
export interface Phone {
  address: string;
  /** The name the LAN's name server gives the address, when it gives one. */
  name?: string;
  connected: boolean;
  lastSeen: number;
  /** When a file last arrived whole; absent until one has. */
  lastSynced?: number;
  /** Distinct files received whole. */
  files: number;
  bytes: number;
  /** The first few downloads under way; `moreDownloads` counts the rest. */
  downloads: PhoneDownload[];
  moreDownloads: number;
}

/** The phones that asked lately; not kept across starts. */
export const PhonesAtom = atom<Phone[]>([]);

// ---------------------------------------------------------------------------
// The share

/** How the host finds the shared folder; "none" while no folder is set. */
export type FolderState = "none" | "ok" | "missing" | "unreadable" | "not-a-folder";

/** A folder state that keeps the folder from being shared. */
export type FolderProblem = Exclude<FolderState, "none" | "ok">;

export type SharePhase = "idle" | "starting" | "serving" | "notSharing";

/**
 * What the host shares and where, as its "share-changed" event and its
 * `get_share_state` answer tell (docs/bridge.md). The host publishes it once
 * a change has taken effect, so it is the page's one word on sharing.
 */
export interface ShareState {
  folder: string;
  folderState: FolderState;
  roots: string[];
  phase: SharePhase;
  /** Serving: where it listens; idle: where it would; notSharing: where it tried. */
  address: string | null;
  port: number;
  /** Why it is not sharing, or why there is no address, in the host's words. */
  why: string | null;
}

const FOLDER_STATES: readonly string[] = ["none", "ok", "missing", "unreadable", "not-a-folder"];
const SHARE_PHASES: readonly string[] = ["idle", "starting", "serving", "notSharing"];

const isStringOrNull = (value: unknown): value is string | null => value === null || typeof value === "string";

/**
 * The share state in a host's payload, or undefined when the payload is not
 * one. Members the page does not know are left behind, so the cell holds
 * exactly a ShareState.
 */
export function parseShareState(value: unknown): ShareState | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.folder !== "string") return undefined;
  if (typeof v.folderState !== "string" || !FOLDER_STATES.includes(v.folderState)) return undefined;
  if (!isStringArray(v.roots)) return undefined;
  if (typeof v.phase !== "string" || !SHARE_PHASES.includes(v.phase)) return undefined;
  if (!isStringOrNull(v.address) || !isStringOrNull(v.why)) return undefined;
  if (typeof v.port !== "number" || !Number.isInteger(v.port) || v.port < 0 || v.port > 65535) return undefined;
  return {
    folder: v.folder,
    folderState: v.folderState as FolderState,
    roots: [...v.roots],
    phase: v.phase as SharePhase,
    address: v.address,
    port: v.port,
    why: v.why,
  };
}

export const nowSharingText = (address: string) => `Now sharing on ${address}`;
export const sharingAgainText = (address: string) => `Sharing again on ${address}`;

/**
 * The toast for a share that became `next`, `before` being the last state
 * that was not "starting" (a move passes through "starting"; what counts is
 * where it came from). Only a shared folder that can be read earns one: the
 * phone must be told where to go when the network moved the share, and that
 * it works again after it stopped. The first serving after start, and every
 * change while no folder is shared, pass without a word.
 */
export function shareToast(before: ShareState | undefined, next: ShareState): string | undefined {
  if (before === undefined || next.phase !== "serving" || next.address === null || next.folderState !== "ok") return undefined;
  const interrupted = before.phase === "notSharing" || (before.folderState !== "ok" && before.folderState !== "none");
  if (interrupted) return sharingAgainText(next.address);
  if (before.phase === "serving" && before.address !== null && before.address !== next.address) return nowSharingText(next.address);
  return undefined;
}

/** True when the same folder became readable again: its list must be read anew. */
export function folderCameBack(prev: ShareState | undefined, next: ShareState): boolean {
  return prev !== undefined && prev.folder === next.folder && prev.folderState !== "ok" && next.folderState === "ok";
}

/**
 * What is wrong with the root the page shows, by the host's word on it. The
 * word counts only when it is about that root: after a change of root the
 * host still speaks of the old one until the new one is pushed.
 */
export function folderProblem(path: string, share: ShareState | undefined): FolderProblem | undefined {
  if (path === "" || share === undefined || share.folder !== path) return undefined;
  const state = share.folderState;
  return state === "none" || state === "ok" ? undefined : state;
}

/**
 * What the Next step card asks for: a folder while none is chosen; the phone
 * once something is shared; until then, why the chosen folder is not shared
 * yet ("starting" covers the quiet time before the folder is handed over).
 */
export type NextStep =
  | { kind: "choose" }
  | { kind: "phone" }
  | { kind: "waiting"; why: "starting" | "folder" | "network" | "failed" };

export function nextStep(path: string, share: ShareState | undefined): NextStep {
  if (path === "") return { kind: "choose" };
  if (folderProblem(path, share) !== undefined) return { kind: "waiting", why: "folder" };
  if (share?.phase === "serving") return { kind: "phone" };
  if (share !== undefined && share.address === null && share.phase !== "starting") return { kind: "waiting", why: "network" };
  if (share?.phase === "notSharing") return { kind: "waiting", why: "failed" };
  return { kind: "waiting", why: "starting" };
}

/** The host's last word on the share; undefined until the first. Views only read it. */
export const ShareAtom = atom<ShareState | undefined>(undefined);

// The last share that was not "starting": where a move or a restart came from.
const SettledShareAtom = atom<ShareState | undefined>(undefined);

export interface ShareArrival {
  /** The toast to show, if any. */
  toast?: string;
  /** The root the page shows came back: list it again. */
  relist: boolean;
}

/** Takes a share state from the host and says what the page should do about it. */
export const ShareArrivedAtom = atom(null, (get, set, next: ShareState): ShareArrival => {
  const prev = get(ShareAtom);
  const toast = shareToast(get(SettledShareAtom), next);
  set(ShareAtom, next);
  if (next.phase !== "starting") set(SettledShareAtom, next);
  return { toast, relist: folderCameBack(prev, next) && next.folder === get(PathAtom) };
});
