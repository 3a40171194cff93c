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
}

/**
 * The rows on screen, in order: the top level, and beneath every open folder
 * all of its children in child order. Closed folders are not walked, so the
 * cost follows what is open, not the library size.
 */
export function visibleRows(top: readonly NamedNode[], expanded: readonly string[]): TreeRow[] {
  const open = new Set(expanded);
  const rows: TreeRow[] = [];
  const walk = (node: FileEntityNode, depth: number) => {
    const isOpen = node.type === "folder" && open.has(node.id);
    rows.push({ node, depth, expanded: isOpen });
    if (isOpen) for (const child of (node as FolderNode).children.values()) walk(child, depth + 1);
  };
  for (const [, node] of top) walk(node, 0);
  return rows;
}

export const VisibleRowsAtom = atom((get) => visibleRows(get(FilteredNodesAtom), get(ExpandedFolderNodesAtom)));
