import { Check, Minus } from "lucide-react";

export type CheckState = "checked" | "unchecked" | "indeterminate";

/** A round check box with its label; a click on either reports once. */
export function TriStateCheckbox({ label, state, onClick }: { label: string; state: CheckState; onClick: () => void }) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={state === "indeterminate" ? "mixed" : state === "checked"}
      className="cv-check"
      data-state={state}
      onClick={onClick}
    >
      <span className="cv-check__box" aria-hidden="true">
        <Check className="cv-check__mark cv-check__mark--check" size={12} strokeWidth={3} />
        <Minus className="cv-check__mark cv-check__mark--bar" size={12} strokeWidth={3} />
      </span>
      <span className="cv-check__label" title={label}>
        {label}
      </span>
    </button>
  );
}
