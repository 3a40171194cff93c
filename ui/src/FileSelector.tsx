import { useVirtualizer } from "@tanstack/react-virtual";
import { useAtom, useAtomValue, useSetAtom } from "jotai";
import { useRef, useState } from "react";
import { PresetSelector } from "./components/PresetSelector";
import { FileSelectorNode } from "./FileSelectorNode";
import { SortButton } from "./SortButton";
import { SelectedFileNodesAtom } from "./state";
import { FilterAtom, SORT_FIELDS, SortAtom, VisibleRowsAtom, applyNewSortField, type ShowFilter } from "./treeView";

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
  const [open, setOpen] = useState(false);
  return (
    <div className="cv-sort">
      <button type="button" className="cv-sort__button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <SortButton field={sort.field} order={sort.order} />
      </button>
      {open && (
        <div className="cv-sort__menu" role="menu">
          {SORT_FIELDS.map((field) => (
            <button
              key={field}
              type="button"
              role="menuitem"
              className="cv-sort__entry"
              onClick={() => {
                setSort(applyNewSortField(sort, field));
                setOpen(false);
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

function TreeList() {
  const rows = useAtomValue(VisibleRowsAtom);
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
    getItemKey: (index) => rows[index].node.id,
  });
  return (
    <div className="cv-tree" ref={scroller} role="tree" aria-label="Library">
      <div className="cv-tree__inner" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          return (
            <div key={item.key} className="cv-tree__slot" style={{ transform: `translateY(${item.start}px)` }}>
              <FileSelectorNode node={row.node} depth={row.depth} expanded={row.expanded} />
            </div>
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
          <span className="cv-toolbar__caption">Preset:</span>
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
          <button type="button" className="cv-clear" title="Clear Selection" onClick={() => setSelection([])}>
            Clear
          </button>
        </div>
      </div>
      <TreeList />
    </div>
  );
}
