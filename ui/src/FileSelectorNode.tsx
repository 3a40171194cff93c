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

export interface FileSelectorNodeProps {
  node: FileEntityNode;
  depth: number;
  expanded: boolean;
}

/**
 * One row of the tree. The children of an open folder are laid out by the
 * list as rows of their own, one depth deeper, so that only the rows on
 * screen exist at all.
 */
export const FileSelectorNode = memo(function FileSelectorNode({ node, depth, expanded }: FileSelectorNodeProps) {
  const selection = useAtomValue(SelectedFileNodesAtom);
  const toggleSelected = useSetAtom(ToggleSelectedFileNodesAtom);
  const toggleExpanded = useSetAtom(ToggleExpandedFileNodesAtom);
  const isFolder = node.type === "folder";
  return (
    <div
      className="cv-row"
      role="treeitem"
      aria-level={depth + 1}
      aria-expanded={isFolder ? expanded : undefined}
      aria-label={node.name}
      style={{ paddingLeft: `${depth}rem` }}
    >
      {isFolder ? (
        <button
          type="button"
          className="cv-row__chevron"
          aria-label={`${expanded ? "Close" : "Open"} ${node.name}`}
          onClick={() => toggleExpanded(node.id)}
        >
          {expanded ? <ChevronDown size={16} /> : <ChevronRight size={16} />}
        </button>
      ) : (
        <span className="cv-row__chevron cv-row__chevron--placeholder" aria-hidden="true" />
      )}
      <TriStateCheckbox label={node.name} state={checkState(selection, node.id)} onClick={() => toggleSelected(node.id)} />
      <span className="cv-row__size">{formatSize(node.size, 0)}</span>
      <span className="cv-row__date">{formatModifiedTime(node.modified)}</span>
    </div>
  );
});
