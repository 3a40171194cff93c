import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useAtom, useAtomValue, useSetAtom } from "jotai";
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";
import { useMenuButton } from "./components/menu";
import { PresetSelector } from "./components/PresetSelector";
import { FileSelectorNode } from "./FileSelectorNode";
import { SortButton, sortCaption } from "./SortButton";
import { SelectedFileNodesAtom, ToggleExpandedFileNodesAtom, ToggleSelectedFileNodesAtom } from "./state";
import {
  FilterAtom,
  SORT_FIELDS,
  SortAtom,
  VisibleRowsAtom,
  applyNewSortField,
  findByPrefix,
  NO_TYPE_AHEAD,
  treeKeyAction,
  typeAhead,
  type ShowFilter,
  type TreeRow,
} from "./treeView";

// Rows have one fixed height (see .cv-row in the styles), which lets the list
// place any row without measuring the ones before it.
export const ROW_HEIGHT = 33;

const SHOW_OPTIONS: [ShowFilter, string][] = [
  ["all", "All"],
  ["selected", "Selected"],
  ["unselected", "Unselected"],
];

function SortMenu() {
  const [sort, setSort] = useAtom(SortAtom);
  // Open until an entry is chosen, the button is pressed again, or Escape or
  // Tab sends it away: a click elsewhere leaves it be.
  const { open, close, buttonProps, menuProps, wrapper } = useMenuButton({ stays: true });
  return (
    <div className="cv-sort" ref={wrapper}>
      <button type="button" className="cv-sort__button" aria-label={`Sort by ${sortCaption(sort.field)}, ${sort.order === "asc" ? "ascending" : "descending"}`} {...buttonProps}>
        <SortButton field={sort.field} order={sort.order} />
      </button>
      {open && (
        <div className="cv-sort__menu" aria-label="Sort by" {...menuProps}>
          {SORT_FIELDS.map((field) => (
            <button
              key={field}
              type="button"
              role="menuitem"
              tabIndex={-1}
              className="cv-sort__entry"
              onClick={() => {
                setSort(applyNewSortField(sort, field));
                close(true);
              }}
            >
              <SortButton field={field} order={field === sort.field ? sort.order : undefined} />
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** The active row's index: where its node is now, else the place it had. */
function locate(rows: readonly TreeRow[], active: { id: string; index: number }): number {
  if (rows.length === 0) return -1;
  if (rows[active.index]?.node.id === active.id) return active.index;
  const found = active.id === "" ? -1 : rows.findIndex((row) => row.node.id === active.id);
  return found >= 0 ? found : Math.min(active.index, rows.length - 1);
}

/**
 * The library as a tree with one Tab stop: the active row. The keys move the
 * active row and follow it with the focus (treeKeyAction); the list keeps the
 * active row rendered even when it is scrolled far away, so the focus never
 * falls out of the tree while the list scrolls.
 */
function TreeList() {
  const rows = useAtomValue(VisibleRowsAtom);
  const toggleSelected = useSetAtom(ToggleSelectedFileNodesAtom);
  const toggleExpanded = useSetAtom(ToggleExpandedFileNodesAtom);
  const scroller = useRef<HTMLDivElement>(null);
  const [active, setActive] = useState({ id: "", index: 0 });
  const activeIndex = useMemo(() => locate(rows, active), [rows, active]);
  const focusWanted = useRef(false);
  const focused = useRef<HTMLElement | null>(null);
  const typed = useRef(NO_TYPE_AHEAD);

  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      if (activeIndex >= 0 && activeIndex < range.count && !indexes.includes(activeIndex)) {
        indexes.push(activeIndex);
        indexes.sort((a, b) => a - b);
      }
      return indexes;
    },
    [activeIndex],
  );
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
    getItemKey: (index) => rows[index].node.id,
    rangeExtractor,
  });

  // Focus follows the active row after a key moved it, and comes back to it
  // when the focused row went away under it (a filter, an untick while only
  // the selected rows show).
  useLayoutEffect(() => {
    let want = focusWanted.current;
    const last = focused.current;
    if (last !== null && !last.isConnected) {
      focused.current = null;
      if (document.activeElement === null || document.activeElement === document.body) want = true;
    }
    if (!want) return;
    focusWanted.current = false;
    scroller.current?.querySelector<HTMLElement>(`[data-index="${activeIndex}"]`)?.focus({ preventScroll: true });
  });

  const moveTo = (index: number) => {
    setActive({ id: rows[index].node.id, index });
    focusWanted.current = true;
    virtualizer.scrollToIndex(index, { align: "auto" });
  };

  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.getAttribute("role") !== "treeitem") return;
    focused.current = target;
    const index = Number(target.dataset.index);
    if (rows[index] && (index !== active.index || rows[index].node.id !== active.id)) setActive({ id: rows[index].node.id, index });
  };

  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    // The focus went somewhere on purpose; a row removed while focused
    // blurs with nowhere to go, if at all.
    if (event.relatedTarget !== null && event.target === focused.current) focused.current = null;
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (target.getAttribute("role") !== "treeitem" || event.altKey || event.ctrlKey || event.metaKey) return;
    const index = Number(target.dataset.index);
    // Typing a name jumps to the next row whose name starts with it. Timed
    // by the page's clock, which a test can drive, unlike the event's stamp.
    const typing = typeAhead(typed.current, event.key, performance.now());
    if (typing !== undefined) {
      typed.current = typing.run;
      const found = findByPrefix(rows, index, typing.run.text, typing.more);
      if (found !== undefined) moveTo(found);
      event.preventDefault();
      return;
    }
    const action = treeKeyAction(rows, index, event.key);
    if (action === undefined) return;
    // Any other key of the tree ends the name: a Space after it ticks.
    typed.current = NO_TYPE_AHEAD;
    event.preventDefault();
    const node = rows[action.index].node;
    if (action.kind === "focus") moveTo(action.index);
    else if (action.kind === "tick") toggleSelected(node.id);
    else toggleExpanded(node.id);
  };

  // The list's sizer is the one element between the tree and its rows, and
  // it says "presentation", not its synonym "none": WebKit accepts only a
  // group or "presentation" there, and otherwise gives screen readers a
  // plain section of unnamed rows. So the rows place themselves instead of
  // sitting in wrappers of their own.
  return (
    <div className="cv-tree" ref={scroller} role="tree" aria-label="Library" onFocus={onFocus} onBlur={onBlur} onKeyDown={onKeyDown}>
      <div className="cv-tree__inner" role="presentation" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          return (
            <FileSelectorNode
              key={item.key}
              node={row.node}
              index={item.index}
              top={item.start}
              depth={row.depth}
              expanded={row.expanded}
              position={row.position}
              siblings={row.siblings}
              tabbable={item.index === activeIndex}
            />
          );
        })}
      </div>
    </div>
  );
}

export function FileSelector() {
  const [filter, setFilter] = useAtom(FilterAtom);
  const setSelection = useSetAtom(SelectedFileNodesAtom);
  return (
    <div className="cv-selector">
      <div className="cv-toolbar">
        <div className="cv-toolbar__left">
          <PresetSelector />
        </div>
        <div className="cv-toolbar__right">
          <input
            className="cv-filter"
            type="text"
            placeholder="Filter files..."
            aria-label="Filter files"
            value={filter.term}
            onChange={(event) => setFilter({ ...filter, term: event.target.value })}
          />
          <SortMenu />
          <div className="cv-show" role="group" aria-label="Show">
            {SHOW_OPTIONS.map(([value, caption]) => (
              <button
                key={value}
                type="button"
                className="cv-show__button"
                aria-pressed={filter.show === value}
                onClick={() => setFilter({ ...filter, show: value })}
              >
                {caption}
              </button>
            ))}
          </div>
          <button type="button" className="cv-clear" title="Clear Selection" aria-label="Clear Selection" onClick={() => setSelection([])}>
            Clear
          </button>
        </div>
      </div>
      <TreeList />
    </div>
  );
}
