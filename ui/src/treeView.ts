import { atom } from "jotai";
import { persistedAtom } from "./persist";
import { ExpandedFolderNodesAtom, FileNodesAtom, SelectedFileNodesAtom, type FileEntityNode, type FolderNode } from "./state";

export type SortField = "name" | "size" | "date";
export type SortOrder = "asc" | "desc";
export interface SortState {
  field: SortField;
  order: SortOrder;
}

export type ShowFilter = "all" | "selected" | "unselected";
export interface FilterState {
  term: string;
  show: ShowFilter;
}

export const SORT_FIELDS: SortField[] = ["name", "size", "date"];

const isSortState = (value: unknown): value is SortState =>
  typeof value === "object" &&
  value !== null &&
  SORT_FIELDS.includes((value as SortState).field) &&
  ((value as SortState).order === "asc" || (value as SortState).order === "desc");

export const SortAtom = persistedAtom<SortState>("fileSort", { field: "name", order: "asc" }, isSortState);

export const FilterAtom = atom<FilterState>({ term: "", show: "all" });

/** Choosing the active field flips its order; another field starts ascending. */
export function applyNewSortField(sort: SortState, field: SortField): SortState {
  if (sort.field === field) return { field, order: sort.order === "asc" ? "desc" : "asc" };
  return { field, order: "asc" };
}

export type NamedNode = [name: string, node: FileEntityNode];

const collator = new Intl.Collator();

const compareBy: Record<SortField, (a: NamedNode, b: NamedNode) => number> = {
  name: (a, b) => collator.compare(a[0], b[0]),
  size: (a, b) => a[1].size - b[1].size,
  date: (a, b) => a[1].modified - b[1].modified,
};

/** The top-level rows: show filter, then name filter, then a stable sort. */
export function filterAndSort(root: FolderNode, selection: readonly string[], filter: FilterState, sort: SortState): NamedNode[] {
  let rows: NamedNode[] = [...root.children];
  if (filter.show !== "all") {
    const wanted = filter.show === "selected";
    const selected = new Set(selection);
    rows = rows.filter(([, node]) => selected.has(node.id) === wanted);
  }
  if (filter.term.length >= 2) rows = rows.filter(([name]) => name.includes(filter.term));
  rows.sort(compareBy[sort.field]);
  if (sort.order === "desc") rows.reverse();
  return rows;
}

export const FilteredNodesAtom = atom((get) => {
  const filter = get(FilterAtom);
  // Only the show filter looks at the selection; leaving it out otherwise
  // keeps a check-box click from re-sorting the top level.
  const selection = filter.show === "all" ? [] : get(SelectedFileNodesAtom);
  return filterAndSort(get(FileNodesAtom).rootNode, selection, filter, get(SortAtom));
});

export interface TreeRow {
  node: FileEntityNode;
  depth: number;
  expanded: boolean;
  /** Place among its siblings, from 1, and how many siblings there are: the
   *  list only holds the rows on screen, so a screen reader cannot count. */
  position: number;
  siblings: number;
}

/**
 * The rows on screen, in order: the top level, and beneath every open folder
 * all of its children in child order. Closed folders are not walked, so the
 * cost follows what is open, not the library size.
 */
export function visibleRows(top: readonly NamedNode[], expanded: readonly string[]): TreeRow[] {
  const open = new Set(expanded);
  const rows: TreeRow[] = [];
  const walk = (node: FileEntityNode, depth: number, position: number, siblings: number) => {
    const isOpen = node.type === "folder" && open.has(node.id);
    rows.push({ node, depth, expanded: isOpen, position, siblings });
    if (!isOpen) return;
    const children = (node as FolderNode).children;
    let at = 0;
    for (const child of children.values()) walk(child, depth + 1, ++at, children.size);
  };
  for (let i = 0; i < top.length; i++) walk(top[i][1], 0, i + 1, top.length);
  return rows;
}

/** What a key does on the focused row of the tree. */
export type TreeAction =
  | { kind: "focus"; index: number }
  | { kind: "open" | "close" | "tick"; index: number };

/**
 * The tree's keys: Up and Down move a row, Home and End to the ends, Right
 * opens a closed folder or steps into an open one, Left closes an open folder
 * or steps out to the parent, Space ticks, Enter opens or closes a folder and
 * ticks a file. Undefined for keys the tree leaves to the page.
 */
export function treeKeyAction(rows: readonly TreeRow[], index: number, key: string): TreeAction | undefined {
  const row = rows[index];
  if (row === undefined) return undefined;
  const isFolder = row.node.type === "folder";
  switch (key) {
    case "ArrowDown":
      return { kind: "focus", index: Math.min(index + 1, rows.length - 1) };
    case "ArrowUp":
      return { kind: "focus", index: Math.max(index - 1, 0) };
    case "Home":
      return { kind: "focus", index: 0 };
    case "End":
      return { kind: "focus", index: rows.length - 1 };
    case "ArrowRight":
      if (!isFolder) return { kind: "focus", index };
      if (!row.expanded) return { kind: "open", index };
      return { kind: "focus", index: rows[index + 1]?.depth > row.depth ? index + 1 : index };
    case "ArrowLeft": {
      if (isFolder && row.expanded) return { kind: "close", index };
      // The parent is the nearest row above that is one level up.
      for (let i = index - 1; i >= 0; i--) if (rows[i].depth < row.depth) return { kind: "focus", index: i };
      return { kind: "focus", index };
    }
    case " ":
      return { kind: "tick", index };
    case "Enter":
      return isFolder ? { kind: row.expanded ? "close" : "open", index } : { kind: "tick", index };
    default:
      return undefined;
  }
}

/**
 * The next row after `from`, wrapping round, whose name starts with `prefix`
 * (ignoring case): typing a name's first letters jumps to it. With `from`
 * itself first when it still matches, so typing on extends the same find.
 */
export function findByPrefix(rows: readonly TreeRow[], from: number, prefix: string, includeFrom: boolean): number | undefined {
  const wanted = prefix.toLowerCase();
  const count = rows.length;
  for (let step = includeFrom ? 0 : 1; step <= count; step++) {
    const i = (from + step) % count;
    if (rows[i].node.name.slice(0, wanted.length).toLowerCase() === wanted) return i;
  }
  return undefined;
}

/** Letters typed within this long of each other make one name to find. */
export const TYPE_AHEAD_MS = 1000;

/** The name typed so far and when its last key came. */
export interface TypeAhead {
  text: string;
  at: number;
}

export const NO_TYPE_AHEAD: TypeAhead = { text: "", at: -Infinity };

/**
 * The name being typed after `key` came at `now`, and whether it goes on
 * from the one before; undefined when the key adds nothing to a name. A Space
 * belongs to the name while one is being typed ("Artist 15"); otherwise it
 * is the tree's tick.
 */
export function typeAhead(run: TypeAhead, key: string, now: number): { run: TypeAhead; more: boolean } | undefined {
  if (key.length !== 1) return undefined;
  const more = run.text !== "" && now - run.at < TYPE_AHEAD_MS;
  if (!more && key === " ") return undefined;
  return { run: { text: more ? run.text + key : key, at: now }, more };
}

export const VisibleRowsAtom = atom((get) => visibleRows(get(FilteredNodesAtom), get(ExpandedFolderNodesAtom)));
