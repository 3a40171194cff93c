import { describe, expect, it } from "vitest";
import { buildFileTree, type ListedFile } from "../src/state";
import { checkState } from "../src/FileSelectorNode";
import {
  applyNewSortField,
  filterAndSort,
  findByPrefix,
  NO_TYPE_AHEAD,
  treeKeyAction,
  typeAhead,
  visibleRows,
  type FilterState,
  type SortState,
} from "../src/treeView";

const f = (path: string, size = 1, last_modified = 0): ListedFile => ({ path, size, last_modified });
const all: FilterState = { term: "", show: "all" };
const byName: SortState = { field: "name", order: "asc" };
const names = (rows: [string, unknown][]) => rows.map(([name]) => name);

describe("top-level rows", () => {
  const root = buildFileTree([f("Abba/a.mp3"), f("Kabul/a.mp3"), f("Lab/a.mp3"), f("cherry.mp3"), f("Banana/a.mp3"), f("apple.mp3")]);

  it("filters names by a case-sensitive substring of two characters or more", () => {
    expect(names(filterAndSort(root, [], { ...all, term: "a" }, byName))).toHaveLength(6);
    expect(names(filterAndSort(root, [], { ...all, term: "ab" }, byName))).toEqual(["Kabul", "Lab"]);
    expect(names(filterAndSort(root, [], { ...all, term: "zz" }, byName))).toEqual([]);
  });

  it("sorts names by locale collation, not code points", () => {
    expect(names(filterAndSort(root, [], all, byName))).toEqual(["Abba", "apple.mp3", "Banana", "cherry.mp3", "Kabul", "Lab"]);
  });

  it("shows selected or unselected rows by exact entry only", () => {
    const tree = buildFileTree([f("Music/Rock/a.mp3"), f("Jazz/a.mp3"), f("Pop/a.mp3")]);
    const selection = ["Music/Rock/", "Jazz/"];
    expect(names(filterAndSort(tree, selection, { ...all, show: "selected" }, byName))).toEqual(["Jazz"]);
    expect(names(filterAndSort(tree, selection, { ...all, show: "unselected" }, byName))).toEqual(["Music", "Pop"]);
    // With an empty selection every box is checked, yet nothing is an entry.
    expect(names(filterAndSort(tree, [], { ...all, show: "selected" }, byName))).toEqual([]);
    expect(names(filterAndSort(tree, [], { ...all, show: "unselected" }, byName))).toHaveLength(3);
  });

  it("sorts stably by size and date, and reverses the whole list for descending", () => {
    const tree = buildFileTree([f("B/x.mp3", 5, 30), f("A/x.mp3", 5, 10), f("C/x.mp3", 1, 20)]);
    expect(names(filterAndSort(tree, [], all, { field: "size", order: "asc" }))).toEqual(["C", "B", "A"]);
    expect(names(filterAndSort(tree, [], all, { field: "size", order: "desc" }))).toEqual(["A", "B", "C"]);
    expect(names(filterAndSort(tree, [], all, { field: "date", order: "asc" }))).toEqual(["A", "C", "B"]);
  });

  it("leaves the order of children inside folders alone", () => {
    const tree = buildFileTree([f("M/zeta.mp3"), f("M/alpha.mp3")]);
    const rows = visibleRows(filterAndSort(tree, [], all, byName), ["M/"]);
    expect(rows.map((row) => [row.node.name, row.depth])).toEqual([
      ["M", 0],
      ["zeta.mp3", 1],
      ["alpha.mp3", 1],
    ]);
  });
});

describe("visibleRows", () => {
  it("walks only open folders, and an open folder inside a closed one stays hidden", () => {
    const tree = buildFileTree([f("A/B/x.mp3"), f("A/y.mp3"), f("C/z.mp3")]);
    const top = filterAndSort(tree, [], all, byName);
    const ids = (expanded: string[]) => visibleRows(top, expanded).map((row) => row.node.id);
    expect(ids([])).toEqual(["A/", "C/"]);
    expect(ids(["A/B/"])).toEqual(["A/", "C/"]);
    expect(ids(["A/", "A/B/"])).toEqual(["A/", "A/B/", "A/B/x.mp3", "A/y.mp3", "C/"]);
    expect(visibleRows(top, ["A/"]).map((row) => row.expanded)).toEqual([true, false, false, false]);
  });
});

describe("the tree's keys", () => {
  // 0 A/ (open)   1 B/ (open)   2 x.mp3   3 y.mp3   4 C/ (closed)   5 d.mp3
  const tree = buildFileTree([f("A/B/x.mp3"), f("A/y.mp3"), f("C/z.mp3"), f("d.mp3")]);
  const rows = visibleRows(filterAndSort(tree, [], all, byName), ["A/", "A/B/"]);

  it("lays the rows out with their level and place among their siblings", () => {
    expect(rows.map((row) => [row.node.name, row.depth, row.position, row.siblings])).toEqual([
      ["A", 0, 1, 3],
      ["B", 1, 1, 2],
      ["x.mp3", 2, 1, 1],
      ["y.mp3", 1, 2, 2],
      ["C", 0, 2, 3],
      ["d.mp3", 0, 3, 3],
    ]);
  });

  it.each([
    ["ArrowDown", 0, { kind: "focus", index: 1 }],
    ["ArrowDown", 5, { kind: "focus", index: 5 }],
    ["ArrowUp", 3, { kind: "focus", index: 2 }],
    ["ArrowUp", 0, { kind: "focus", index: 0 }],
    ["Home", 3, { kind: "focus", index: 0 }],
    ["End", 1, { kind: "focus", index: 5 }],
    // Right: into an open folder, open a closed one, nothing on a file.
    ["ArrowRight", 0, { kind: "focus", index: 1 }],
    ["ArrowRight", 4, { kind: "open", index: 4 }],
    ["ArrowRight", 2, { kind: "focus", index: 2 }],
    // Left: close an open folder, else up to the parent past deeper rows.
    ["ArrowLeft", 1, { kind: "close", index: 1 }],
    ["ArrowLeft", 2, { kind: "focus", index: 1 }],
    ["ArrowLeft", 3, { kind: "focus", index: 0 }],
    ["ArrowLeft", 4, { kind: "focus", index: 4 }],
    [" ", 1, { kind: "tick", index: 1 }],
    ["Enter", 4, { kind: "open", index: 4 }],
    ["Enter", 0, { kind: "close", index: 0 }],
    ["Enter", 5, { kind: "tick", index: 5 }],
    ["Tab", 0, undefined],
    ["a", 0, undefined],
  ] as const)("%s on row %i → %j", (key, index, action) => expect(treeKeyAction(rows, index, key)).toEqual(action));

  it("does nothing on an empty tree", () => {
    expect(treeKeyAction([], 0, "ArrowDown")).toBeUndefined();
  });

  it.each([
    [0, "c", false, 4],
    [4, "c", false, 4],
    [5, "a", false, 0],
    [2, "X.", true, 2],
    [2, "x.", false, 2],
    [0, "D", false, 5],
    [0, "q", false, undefined],
  ] as const)("typing from row %i: %s (from itself: %s) → %s", (from, prefix, includeFrom, found) =>
    expect(findByPrefix(rows, from, prefix, includeFrom)).toBe(found),
  );
});

describe("typing a name in the tree", () => {
  const typing = { text: "Artist", at: 5_000 };

  it.each([
    ["a first letter starts a name", NO_TYPE_AHEAD, "A", 5_000, { run: { text: "A", at: 5_000 }, more: false }],
    ["a letter soon after goes on with it", typing, "s", 5_999, { run: { text: "Artists", at: 5_999 }, more: true }],
    ["a letter a second later starts anew", typing, "s", 6_000, { run: { text: "s", at: 6_000 }, more: false }],
    ["a Space while typing goes into the name", typing, " ", 5_400, { run: { text: "Artist ", at: 5_400 }, more: true }],
    ["a digit after that Space too", { text: "Artist ", at: 5_400 }, "1", 6_300, { run: { text: "Artist 1", at: 6_300 }, more: true }],
    ["a Space a second later is a tick", typing, " ", 6_000, undefined],
    ["a Space with no name typed is a tick", NO_TYPE_AHEAD, " ", 0, undefined],
    ["a key that types nothing is left alone", typing, "ArrowDown", 5_100, undefined],
    ["so is Shift, held for a capital", typing, "Shift", 5_100, undefined],
  ] as const)("%s", (_, run, key, now, expected) => expect(typeAhead(run, key, now)).toEqual(expected));
});

describe("applyNewSortField", () => {
  it.each([
    [{ field: "name", order: "asc" }, "name", { field: "name", order: "desc" }],
    [{ field: "name", order: "desc" }, "name", { field: "name", order: "asc" }],
    [{ field: "name", order: "desc" }, "size", { field: "size", order: "asc" }],
    [{ field: "size", order: "asc" }, "size", { field: "size", order: "desc" }],
  ] as const)("%j + %s → %j", (sort, field, expected) => expect(applyNewSortField(sort, field)).toEqual(expected));
});

describe("checkState", () => {
  it.each([
    [[], "Music/", "checked"],
    [["Music/Rock/"], "Music/", "indeterminate"],
    [["Music/Rock/"], "Music/Rock/a.mp3", "checked"],
    [["Music/Rock/"], "Jazz/", "unchecked"],
  ] as const)("%j, %s → %s", (selection, id, state) => expect(checkState(selection, id)).toBe(state));
});
