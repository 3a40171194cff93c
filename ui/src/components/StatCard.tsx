import type { ReactNode } from "react";

export interface StatCardProps {
  icon: ReactNode;
  label: string;
  value: string;
  subValue?: string;
  action?: ReactNode;
  /** Extra class for the icon disc (its fill differs per card). */
  discClassName?: string;
  /** Extra class for the value (red after a failure). */
  valueClassName?: string;
  /**
   * The sub-value can be reached by the keyboard: focused, it shows in full
   * beneath the card, as the tooltip does for the pointer.
   */
  subFocusable?: boolean;
}

/** One figure of the console column: icon disc, label, value, optional sub-value and action. */
export function StatCard({ icon, label, value, subValue, action, discClassName, valueClassName, subFocusable }: StatCardProps) {
  return (
    <div className="cv-stat cv-animate" role="group" aria-label={label}>
      <div className={`cv-stat__disc ${discClassName ?? ""}`} aria-hidden="true">
        {icon}
      </div>
      <div className="cv-stat__text">
        <div className="cv-stat__label">{label}</div>
        <div className={`cv-stat__value ${valueClassName ?? ""}`} title={value}>
          {value}
        </div>
        {subValue !== undefined && (
          <div className="cv-stat__sub" title={subValue} tabIndex={subFocusable ? 0 : undefined}>
            {subValue}
          </div>
        )}
        {/* Only the eye needs it: a screen reader reads the whole text above. */}
        {subValue !== undefined && subFocusable && (
          <div className="cv-stat__full" aria-hidden="true">
            {subValue}
          </div>
        )}
      </div>
      {action && <div className="cv-stat__action">{action}</div>}
    </div>
  );
}
