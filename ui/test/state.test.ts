import { createStore } from "jotai";
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  CurrentPresetSelectedNodesAtom,
  ExpandedFolderNodesAtom,
  FileNodesAtom,
  ListedFilesAtom,
  PathAtom,
  PresetsAtom,
  SelectedFileNodesAtom,
  SelectionReachAtom,
  SyncableFileCountAtom,
  SyncableFileSizeAtom,
  SyncableFilesAtom,
  ToggleExpandedFileNodesAtom,
  ToggleSelectedFileNodesAtom,
  buildFileTree,
  migrateLegacySelection,
  pathIsFile,
  stateInSetRecursive,
  type FolderNode,
  type ListedFile,
} from "../src/state";

const file = (path: string, size = 1, last_modified = 0): ListedFile => ({ path, size, last_modified });
const folder = (node: FolderNode, ...names: string[]): FolderNode =>
  names.reduce((cursor, name) => cursor.children.get(name) as FolderNode, node);

describe("pathIsFile", () => {
  it.each([
    ["song.mp3", true],
    ["COVER.JPG", true],
    ["lyrics.lrc", true],
    ["Live.flac", true],
    ["notes.txt", false],
    ["Music", false],
    ["mp3", false],
  ])("%s → %s", (part, expected) => expect(pathIsFile(part)).toBe(expected));
});

describe("buildFileTree", () => {
  it("sums sizes and keeps the latest time in every folder above a file", () => {
    const root = buildFileTree([file("Music/A/x.mp3", 300, 5000), file("Music/y.mp3", 100, 9000)]);
    expect(root).toMatchObject({ id: "", name: "root", size: 400, modified: 9000 });
    expect(folder(root, "Music")).toMatchObject({ id: "Music/", size: 400, modified: 9000 });
    expect(folder(root, "Music", "A")).toMatchObject({ id: "Music/A/", size: 300, modified: 5000 });
    expect(folder(root, "Music", "A").children.get("x.mp3")).toEqual({
      type: "file",
      id: "Music/A/x.mp3",
      name: "x.mp3",
      size: 300,
      modified: 5000,
    });
  });

  it("gives an empty or absent list a bare root", () => {
    for (const list of [[], undefined]) {
      const root = buildFileTree(list);
      expect(root.children.size).toBe(0);
      expect(root.size).toBe(0);
      expect(root.modified).toBe(0);
    }
  });

  it("treats a folder named like a file as a folder, counting each size once", () => {
    const root = buildFileTree([file("Music/Live.flac/a.mp3", 70, 1000)]);
    const live = folder(root, "Music", "Live.flac");
    expect(live).toMatchObject({ type: "folder", id: "Music/Live.flac/", size: 70 });
    expect(live.children.get("a.mp3")).toMatchObject({ id: "Music/Live.flac/a.mp3", size: 70 });
    expect(folder(root, "Music").size).toBe(70);
    expect([...folder(root, "Music").children.keys()]).toEqual(["Live.flac"]);
  });

  it("orders children as first met, with canonical integer names first in numeric order", () => {
    const root = buildFileTree([
      file("M/Abba/a.mp3"),
      file("M/2019/a.mp3"),
      file("M/10/a.mp3"),
      file("M/07/a.mp3"),
      file("M/Zappa/a.mp3"),
      file("M/2019 Live/a.mp3"),
      file("M/4294967295/a.mp3"),
      file("M/9/a.mp3"),
    ]);
    expect([...folder(root, "M").children.keys()]).toEqual(["9", "10", "2019", "Abba", "07", "Zappa", "2019 Live", "4294967295"]);
  });

  it("lets a repeated path replace its file in place", () => {
    const root = buildFileTree([file("a.mp3", 1, 1), file("b.mp3", 2, 2), file("a.mp3", 5, 3)]);
    expect([...root.children.keys()]).toEqual(["a.mp3", "b.mp3"]);
    expect(root.children.get("a.mp3")).toMatchObject({ size: 5, modified: 3 });
  });
});

describe("stateInSetRecursive", () => {
  it.each([
    [[], "Music/", "excluded"],
    [["Music/"], "Music/", "included"],
    [["Music/"], "Music/A/x.mp3", "included"],
    [["Music/A/"], "Music/", "partial"],
    [["Music/A/"], "Other/", "excluded"],
    [["a/song.mp3"], "a/song.mp3.lrc", "included"],
    // The later matching entry decides, unless one is exactly the id.
    [["Music/", "Music/A/x.mp3"], "Music/A/", "partial"],
    [["Music/A/x.mp3", "Music/"], "Music/A/", "included"],
    [["Music/", "Music/A/x.mp3"], "Music/A/x.mp3", "included"],
  ] as const)("%j with %s → %s", (set, id, expected) => expect(stateInSetRecursive(set, id)).toBe(expected));
});

const library = [file("Music/A/x.mp3", 300), file("Music/y.mp3", 100), file("a/song.mp3", 10), file("a/song.mp3.lrc", 1)];

function storeWith(selection: string[]) {
  const store = createStore();
  store.set(ListedFilesAtom, library);
  store.set(SelectedFileNodesAtom, selection);
  return store;
}

describe("selection toggling and syncable files", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    { name: "ancestor selected: unchanged", before: ["Music/"], toggle: "Music/A/x.mp3", after: ["Music/"] },
    { name: "partial folder: drops descendants", before: ["Music/A/", "a/"], toggle: "Music/", after: ["a/"] },
    { name: "last descendant dropped: whole library", before: ["Music/A/"], toggle: "Music/", after: [] },
    { name: "empty selection: only that item", before: [], toggle: "Music/y.mp3", after: ["Music/y.mp3"] },
    { name: "included item: removed", before: ["Music/y.mp3", "a/"], toggle: "Music/y.mp3", after: ["a/"] },
  ])("$name", ({ before, toggle, after }) => {
    const store = storeWith(before);
    store.set(ToggleSelectedFileNodesAtom, toggle);
    expect(store.get(SelectedFileNodesAtom)).toEqual(after);
  });

  it("counts and sums the files the selection covers", () => {
    const cases: [string[], string[], number][] = [
      [[], ["Music/A/x.mp3", "Music/y.mp3", "a/song.mp3", "a/song.mp3.lrc"], 411],
      [["Music/y.mp3"], ["Music/y.mp3"], 100],
      [["a/song.mp3"], ["a/song.mp3", "a/song.mp3.lrc"], 11],
      [["Music/A/", "a/"], ["Music/A/x.mp3", "a/song.mp3", "a/song.mp3.lrc"], 311],
    ];
    for (const [selection, paths, size] of cases) {
      const store = storeWith(selection);
      expect(store.get(SyncableFilesAtom).map((f) => f.path)).toEqual(paths);
      expect(store.get(SyncableFileCountAtom)).toBe(paths.length);
      expect(store.get(SyncableFileSizeAtom)).toBe(size);
    }
  });

  it.each([
    ["nothing ticked: everything", [], "everything"],
    ["a ticked folder here: some", ["Music/A/"], "some"],
    ["every file ticked: still some, by the ticks", ["Music/", "a/"], "some"],
    ["ticks kept from another folder: nothing", ["Jazz/", "Blues/Live/"], "nothing"],
    ["a tick of a name that only starts alike: nothing", ["Musicals/"], "nothing"],
  ] as const)("tells how far the selection reaches with %s", (_, selection, reach) => {
    expect(storeWith([...selection]).get(SelectionReachAtom)).toBe(reach);
  });

  it("counts nothing before a list arrives", () => {
    const store = createStore();
    expect(store.get(SyncableFileCountAtom)).toBe(0);
    expect(store.get(SyncableFileSizeAtom)).toBe(0);
    expect(store.get(FileNodesAtom).rootNode.children.size).toBe(0);
  });

  it("reads and writes only the current preset's selection", () => {
    const store = createStore();
    store.set(PresetsAtom, {
      presets: [
        { name: "Default", selectedNodes: ["a/"] },
        { name: "Rock", selectedNodes: ["Music/"] },
      ],
      currentPresetName: "Rock",
    });
    store.set(ToggleSelectedFileNodesAtom, "Music/");
    expect(store.get(PresetsAtom).presets).toEqual([
      { name: "Default", selectedNodes: ["a/"] },
      { name: "Rock", selectedNodes: [] },
    ]);
  });

  it("treats a current name that names no preset as the whole library and ignores toggles", () => {
    const store = createStore();
    store.set(ListedFilesAtom, library);
    const state = { presets: [{ name: "Default", selectedNodes: ["a/"] }], currentPresetName: "Gone" };
    store.set(PresetsAtom, state);
    expect(store.get(CurrentPresetSelectedNodesAtom)).toEqual([]);
    expect(store.get(SyncableFileCountAtom)).toBe(4);
    store.set(ToggleSelectedFileNodesAtom, "Music/");
    store.set(SelectedFileNodesAtom, []);
    expect(store.get(PresetsAtom)).toEqual(state);
  });

  it("toggles open folders by exact id", () => {
    const store = createStore();
    store.set(ExpandedFolderNodesAtom, ["Music/", "a/"]);
    store.set(ToggleExpandedFileNodesAtom, "Music/");
    expect(store.get(ExpandedFolderNodesAtom)).toEqual(["a/"]);
    store.set(ToggleExpandedFileNodesAtom, "Music/A/");
    expect(store.get(ExpandedFolderNodesAtom)).toEqual(["a/", "Music/A/"]);
  });
});

describe("persisted cells", () => {
  beforeEach(() => localStorage.clear());

  const mounted = <T,>(atom: Parameters<ReturnType<typeof createStore>["sub"]>[0]) => {
    const store = createStore();
    store.sub(atom, () => {});
    return store as ReturnType<typeof createStore> & { get(a: typeof atom): T };
  };

  it("take the stored value once used, and fall back to the default for bad or ill-shaped JSON", () => {
    const cases: [string, string | null, unknown][] = [
      ["path", JSON.stringify("/Volumes/Media"), "/Volumes/Media"],
      ["path", "{not json", ""],
      ["path", "42", ""],
      ["expanded-nodes", JSON.stringify(["a/"]), ["a/"]],
      ["expanded-nodes", JSON.stringify({ a: 1 }), []],
      ["presets", "[", { presets: [{ name: "Default", selectedNodes: [] }], currentPresetName: "Default" }],
      ["presets", JSON.stringify({ presets: [{ name: "X" }], currentPresetName: "X" }), { presets: [{ name: "Default", selectedNodes: [] }], currentPresetName: "Default" }],
    ];
    const atoms = { path: PathAtom, "expanded-nodes": ExpandedFolderNodesAtom, presets: PresetsAtom } as const;
    for (const [key, stored, expected] of cases) {
      localStorage.clear();
      if (stored !== null) localStorage.setItem(key, stored);
      const atom = atoms[key as keyof typeof atoms];
      expect(mounted(atom).get(atom), `${key} = ${stored}`).toEqual(expected);
      // A bad text stays stored until the cell changes.
      expect(localStorage.getItem(key)).toBe(stored);
    }
  });

  it("write the whole value as JSON on every change and nothing before", () => {
    const store = mounted(PresetsAtom);
    expect(localStorage.getItem("presets")).toBeNull();
    store.set(PresetsAtom, { presets: [{ name: "Default", selectedNodes: ["a/"] }], currentPresetName: "Default" });
    expect(localStorage.getItem("presets")).toBe('{"presets":[{"name":"Default","selectedNodes":["a/"]}],"currentPresetName":"Default"}');
    store.set(PathAtom, "/Music");
    expect(localStorage.getItem("path")).toBe('"/Music"');
  });
});

describe("migrateLegacySelection", () => {
  beforeEach(() => localStorage.clear());

  it("moves the legacy selection into Default, keeping other presets, and removes the key", () => {
    localStorage.setItem("selected-nodes", JSON.stringify(["Music/"]));
    // Members in another order than the console writes: the kept presets are
    // written back in the fixed order.
    localStorage.setItem(
      "presets",
      '{"currentPresetName":"Rock","presets":[{"selectedNodes":["Rock/"],"name":"Rock"},{"selectedNodes":["old/"],"name":"Default"}]}',
    );
    migrateLegacySelection();
    expect(localStorage.getItem("presets")).toBe(
      '{"presets":[{"name":"Rock","selectedNodes":["Rock/"]},{"name":"Default","selectedNodes":["Music/"]}],"currentPresetName":"Default"}',
    );
    expect(localStorage.getItem("selected-nodes")).toBeNull();
  });

  it("creates the presets state when none was stored", () => {
    localStorage.setItem("selected-nodes", JSON.stringify(["Music/"]));
    migrateLegacySelection();
    expect(localStorage.getItem("presets")).toBe('{"presets":[{"name":"Default","selectedNodes":["Music/"]}],"currentPresetName":"Default"}');
  });

  it("leaves storage alone when the legacy key is missing, empty or unreadable", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    for (const legacy of [null, "", "[oops", '{"a":1}']) {
      localStorage.clear();
      if (legacy !== null) localStorage.setItem("selected-nodes", legacy);
      localStorage.setItem("presets", "kept");
      migrateLegacySelection();
      expect(localStorage.getItem("presets")).toBe("kept");
      expect(localStorage.getItem("selected-nodes")).toBe(legacy);
    }
    expect(error).toHaveBeenCalledWith("Failed to migrate selected nodes:", expect.anything());
    error.mockRestore();
  });

  it("does nothing without a usable store", () => {
    expect(() => migrateLegacySelection({ getItem: () => "[]" } as never)).not.toThrow();
  });
});
