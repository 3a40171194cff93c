import { Check, Minus } from "lucide-react";

export type CheckState = "checked" | "unchecked" | "indeterminate";

/**
 * The round box and the label of a tree row, for the pointer: a click on
 * either reports once. The row itself carries the state for the keyboard and
 * screen readers (aria-checked); they hear only the label, the row's name.
 */
export function TriStateCheckbox({ label, state, onClick }: { label: string; state: CheckState; onClick: () => void }) {
  return (
    <span className="cv-check" data-state={state} onClick={onClick}>
      <span className="cv-check__box" aria-hidden="true">
        <Check className="cv-check__mark cv-check__mark--check" size={12} strokeWidth={3} />
        <Minus className="cv-check__mark cv-check__mark--bar" size={12} strokeWidth={3} />
      </span>
      <span className="cv-check__label" title={label}>
        {label}
      </span>
    </span>
  );
}
