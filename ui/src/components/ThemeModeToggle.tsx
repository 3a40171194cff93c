export type ThemeMode = "system" | "light" | "dark";

const MODES: [ThemeMode, string][] = [
  ["system", "System"],
  ["light", "Light"],
  ["dark", "Dark"],
];

export function ThemeModeToggle({ mode, onChange }: { mode: ThemeMode; onChange: (mode: ThemeMode) => void }) {
  return (
    <div className="cv-theme-toggle" role="group" aria-label="Theme">
      {MODES.map(([value, caption]) => (
        <button
          key={value}
          type="button"
          className="cv-theme-toggle__button"
          aria-pressed={mode === value}
          onClick={() => onChange(value)}
        >
          {caption}
        </button>
      ))}
    </div>
  );
}
