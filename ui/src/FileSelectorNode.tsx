import { useAtomValue, useSetAtom } from "jotai";
import { ChevronDown, ChevronRight } from "lucide-react";
import { memo } from "react";
import { TriStateCheckbox, type CheckState } from "./components/TriStateCheckbox";
import { formatModifiedTime, formatSize } from "./format";
import { SelectedFileNodesAtom, ToggleExpandedFileNodesAtom, ToggleSelectedFileNodesAtom, stateInSetRecursive, type FileEntityNode } from "./state";

export function checkState(selection: readonly string[], id: string): CheckState {
  if (selection.length === 0) return "checked";
  const state = stateInSetRecursive(selection, id);
  return state === "included" ? "checked" : state === "partial" ? "indeterminate" : "unchecked";
}

export const ariaChecked = (state: CheckState) => (state === "indeterminate" ? "mixed" : state === "checked");

export interface FileSelectorNodeProps {
  node: FileEntityNode;
  /** The row's place in the list; the tree's keys and focus go by it. */
  index: number;
  /** Where the list puts the row, in pixels from the top of the tree. */
  top: number;
  depth: number;
  expanded: boolean;
  position: number;
  siblings: number;
  /** The one row that Tab reaches. */
  tabbable: boolean;
}

/**
 * One row of the tree. The children of an open folder are laid out by the
 * list as rows of their own, one depth deeper, so that only the rows on
 * screen exist at all.
 *
 * The row is the tree item: the one focusable element, with the open and
 * ticked state, level and place for screen readers. Its name is the label,
 * the only part they read; size and date are its description. Chevron and
 * box answer the pointer only; the keyboard works on the row (see TreeList).
 */
export const FileSelectorNode = memo(function FileSelectorNode({ node, index, top, depth, expanded, position, siblings, tabbable }: FileSelectorNodeProps) {
  const selection = useAtomValue(SelectedFileNodesAtom);
  const toggleSelected = useSetAtom(ToggleSelectedFileNodesAtom);
  const toggleExpanded = useSetAtom(ToggleExpandedFileNodesAtom);
  const isFolder = node.type === "folder";
  const state = checkState(selection, node.id);
  const meta = `cv-row-${index}`;
  return (
    <div
      className="cv-row"
      role="treeitem"
      data-index={index}
      tabIndex={tabbable ? 0 : -1}
      aria-level={depth + 1}
      aria-posinset={position}
      aria-setsize={siblings}
      aria-expanded={isFolder ? expanded : undefined}
      aria-checked={ariaChecked(state)}
      aria-describedby={`${meta}-size ${meta}-date`}
      style={{ transform: `translateY(${top}px)`, paddingLeft: `${depth}rem` }}
    >
      {isFolder ? (
        <span className="cv-row__chevron" aria-hidden="true" onClick={() => toggleExpanded(node.id)}>
          {expanded ? <ChevronDown size={16} /> : <ChevronRight size={16} />}
        </span>
      ) : (
        <span className="cv-row__chevron cv-row__chevron--placeholder" aria-hidden="true" />
      )}
      <TriStateCheckbox label={node.name} state={state} onClick={() => toggleSelected(node.id)} />
      <span id={`${meta}-size`} className="cv-row__size" aria-hidden="true">
        {formatSize(node.size, 0)}
      </span>
      <span id={`${meta}-date`} className="cv-row__date" aria-hidden="true">
        {formatModifiedTime(node.modified)}
      </span>
    </div>
  );
});
