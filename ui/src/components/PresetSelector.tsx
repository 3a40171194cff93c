import { useAtom } from "jotai";
import { Check, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { DEFAULT_PRESET_NAME, PresetsAtom, type PresetsState } from "../state";

/** The presets state after adding `name`, or the same state when the name is blank or taken. */
export function createPreset(state: PresetsState, name: string): PresetsState {
  if (name.trim() === "" || state.presets.some((preset) => preset.name === name)) return state;
  return { presets: [...state.presets, { name, selectedNodes: [] }], currentPresetName: name };
}

/** The presets state without `name`; "Default" takes over when the current preset goes. */
export function deletePreset(state: PresetsState, name: string): PresetsState {
  if (name === DEFAULT_PRESET_NAME) return state;
  return {
    presets: state.presets.filter((preset) => preset.name !== name),
    currentPresetName: state.currentPresetName === name ? DEFAULT_PRESET_NAME : state.currentPresetName,
  };
}

export function PresetSelector() {
  const [state, setState] = useAtom(PresetsAtom);
  const [open, setOpen] = useState(false);
  const [naming, setNaming] = useState(false);
  const [newName, setNewName] = useState("");
  const [confirming, setConfirming] = useState<string | null>(null);
  const wrapper = useRef<HTMLDivElement>(null);

  // The menu lives while the focus or the pointer works inside it; a press
  // anywhere else closes it. WebKit does not focus buttons on click, so a
  // pointer press is watched as well as the focus.
  useEffect(() => {
    if (!open) return;
    // The confirmation dialog lives in a portal; work inside it is work inside the menu.
    const outside = (target: EventTarget | null) =>
      target instanceof Element && !wrapper.current?.contains(target) && !target.closest(".cv-dialog-backdrop");
    const onPointerDown = (event: PointerEvent) => {
      if (outside(event.target)) setOpen(false);
    };
    const onFocusIn = (event: FocusEvent) => {
      if (outside(event.target)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown);
      document.removeEventListener("focusin", onFocusIn);
    };
  }, [open]);

  const handlePresetChange = (name: string) => {
    if (name === state.currentPresetName) return;
    setState({ ...state, currentPresetName: name });
  };

  const hideNaming = () => {
    setNaming(false);
    setNewName("");
  };

  const handleCreatePreset = () => {
    const next = createPreset(state, newName);
    if (next === state) return;
    setState(next);
    hideNaming();
  };

  const handleDeletePreset = (name: string) => {
    setState(deletePreset(state, name));
    setConfirming(null);
  };

  const onNameKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") handleCreatePreset();
    else if (event.key === "Escape") hideNaming();
  };

  return (
    <div className="cv-presets" ref={wrapper}>
      <button
        type="button"
        className="cv-presets__button"
        aria-haspopup="true"
        aria-expanded={open}
        onFocus={() => setOpen(true)}
        onClick={() => setOpen(true)}
      >
        {state.currentPresetName === "" ? "Select Preset" : state.currentPresetName}
      </button>
      {open && (
        <div className="cv-presets__menu" role="group" aria-label="Presets">
          {state.presets.map((preset) => (
            <div key={preset.name} className="cv-presets__entry">
              <button
                type="button"
                className="cv-presets__choose"
                aria-current={preset.name === state.currentPresetName ? "true" : undefined}
                onClick={() => handlePresetChange(preset.name)}
              >
                <span className="cv-presets__tick" aria-hidden="true">
                  {preset.name === state.currentPresetName && <Check size={14} />}
                </span>
                <span className="cv-presets__name">{preset.name}</span>
              </button>
              {preset.name !== DEFAULT_PRESET_NAME && (
                <button
                  type="button"
                  className="cv-presets__delete"
                  aria-label={`Delete ${preset.name} preset`}
                  title={`Delete ${preset.name} preset`}
                  onClick={() => setConfirming(preset.name)}
                >
                  <Trash2 size={14} />
                </button>
              )}
            </div>
          ))}
          {naming ? (
            <div className="cv-presets__new-row">
              <input
                className="cv-presets__input"
                placeholder="Preset name"
                aria-label="Preset name"
                autoFocus
                value={newName}
                onChange={(event) => setNewName(event.target.value)}
                onKeyDown={onNameKey}
              />
              <button type="button" className="cv-presets__create" onClick={handleCreatePreset}>
                Create
              </button>
            </div>
          ) : (
            <button type="button" className="cv-presets__new" onClick={() => setNaming(true)}>
              New Preset
            </button>
          )}
        </div>
      )}
      {confirming !== null &&
        createPortal(
          <div className="cv-dialog-backdrop">
            <div
              className="cv-dialog"
              role="alertdialog"
              aria-modal="true"
              aria-labelledby="cv-dialog-title"
              aria-describedby="cv-dialog-text"
              onKeyDown={(event) => event.key === "Escape" && setConfirming(null)}
            >
              <h2 id="cv-dialog-title" className="cv-dialog__title">
                Delete Preset
              </h2>
              <p id="cv-dialog-text" className="cv-dialog__text">
                {`Are you sure you want to delete the preset "${confirming}"? This action cannot be undone.`}
              </p>
              <div className="cv-dialog__buttons">
                <button type="button" className="cv-dialog__cancel" autoFocus onClick={() => setConfirming(null)}>
                  Cancel
                </button>
                <button type="button" className="cv-dialog__delete" onClick={() => handleDeletePreset(confirming)}>
                  Delete
                </button>
              </div>
            </div>
          </div>,
          wrapper.current?.closest(".cv-app") ?? document.body,
        )}
    </div>
  );
}
