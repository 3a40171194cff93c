import { ArrowDownAZ, ArrowUpAZ } from "lucide-react";
import type { SortField, SortOrder } from "./treeView";

export const sortCaption = (field: SortField) => field.charAt(0).toUpperCase() + field.slice(1);

/** A sort field's caption, with the order glyph when the field is the active one. */
export function SortButton({ field, order }: { field: SortField; order?: SortOrder }) {
  return (
    <>
      <span>{sortCaption(field)}</span>
      {order === "asc" && <ArrowDownAZ size={14} aria-label="ascending" className="cv-sort__glyph" />}
      {order === "desc" && <ArrowUpAZ size={14} aria-label="descending" className="cv-sort__glyph" />}
    </>
  );
}
