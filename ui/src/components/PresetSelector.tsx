import { useAtom } from "jotai";
import { Check, Trash2 } from "lucide-react";
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { DEFAULT_PRESET_NAME, PresetsAtom, type PresetsState } from "../state";
import { menuItems, useMenuButton } from "./menu";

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

/**
 * Asks before a preset goes. Modal: the page behind is inert, Tab and
 * Shift+Tab go round its two buttons, Escape cancels. Cancel has the focus
 * first, so Enter alone deletes nothing.
 */
function ConfirmDelete({ name, onCancel, onDelete }: { name: string; onCancel: () => void; onDelete: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const textId = useId();

  useLayoutEffect(() => {
    const element = dialog.current;
    if (element && typeof element.showModal === "function" && !element.open) element.showModal();
    cancel.current?.focus();
    return () => {
      if (element?.open) element.close();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDialogElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    } else if (event.key === "Tab") {
      const buttons = [...(dialog.current?.querySelectorAll<HTMLButtonElement>("button") ?? [])];
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      event.preventDefault();
      buttons[(at + (event.shiftKey ? -1 : 1) + buttons.length) % buttons.length]?.focus();
    }
  };

  return (
    <dialog
      ref={dialog}
      className="cv-dialog"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby={titleId}
      aria-describedby={textId}
      onKeyDown={onKeyDown}
      onCancel={(event) => {
        event.preventDefault();
        onCancel();
      }}
    >
      <h2 id={titleId} className="cv-dialog__title">
        Delete Preset
      </h2>
      <p id={textId} className="cv-dialog__text">
        {`Are you sure you want to delete the preset "${name}"? This action cannot be undone.`}
      </p>
      <div className="cv-dialog__buttons">
        <button type="button" className="cv-dialog__cancel" ref={cancel} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="cv-dialog__delete" onClick={onDelete}>
          Delete
        </button>
      </div>
    </dialog>
  );
}

export function PresetSelector() {
  const [state, setState] = useAtom(PresetsAtom);
  const { open, buttonProps, menuProps, wrapper, menu } = useMenuButton();
  const [naming, setNaming] = useState(false);
  const [newName, setNewName] = useState("");
  const [confirming, setConfirming] = useState<{ name: string; opener: HTMLElement | null } | null>(null);
  // After a preset is deleted, the entry that took its place gets the focus.
  const focusEntry = useRef<number | undefined>(undefined);
  const newPreset = useRef<HTMLButtonElement>(null);
  const captionId = useId();
  const buttonId = useId();

  const focusNew = useRef(false);
  const giveBack = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => {
    if (giveBack.current !== null) {
      giveBack.current.focus();
      giveBack.current = null;
    }
    if (focusNew.current) {
      focusNew.current = false;
      newPreset.current?.focus();
    }
    if (focusEntry.current === undefined) return;
    const entries = menuItems(menu.current).filter((item) => item.getAttribute("role") === "menuitemradio");
    entries[Math.min(focusEntry.current, entries.length - 1)]?.focus();
    focusEntry.current = undefined;
  });

  // A name half typed does not outlive the menu.
  useEffect(() => {
    if (!open) {
      setNaming(false);
      setNewName("");
    }
  }, [open]);

  const hideNaming = () => {
    setNaming(false);
    setNewName("");
  };

  // Choosing, making and deleting leave the menu open: the tree shows each
  // preset's ticks at once, so one can look through them one after another.
  const handlePresetChange = (name: string) => {
    if (name !== state.currentPresetName) setState({ ...state, currentPresetName: name });
  };

  const handleCreatePreset = () => {
    const next = createPreset(state, newName);
    if (next === state) return;
    setState(next);
    hideNaming();
    // The field goes; the new preset's entry, now the chosen one, takes the focus.
    focusEntry.current = next.presets.length - 1;
  };

  const handleDeletePreset = (name: string) => {
    focusEntry.current = state.presets.findIndex((preset) => preset.name === name);
    setState(deletePreset(state, name));
    setConfirming(null);
  };

  const cancelDelete = () => {
    // Once the dialog is gone: until then the page behind it is inert.
    giveBack.current = confirming?.opener ?? null;
    setConfirming(null);
  };

  const onNameKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      // The focus moves to the new entry at once; the key must not press
      // it as well.
      event.preventDefault();
      handleCreatePreset();
    } else if (event.key === "Escape") {
      event.preventDefault();
      hideNaming();
      // The field gives way to the entry that opened it.
      focusNew.current = true;
    }
  };

  return (
    <div className="cv-presets" ref={wrapper}>
      <span id={captionId} className="cv-toolbar__caption">
        Preset:
      </span>
      <div className="cv-presets__anchor">
        <button
          type="button"
          id={buttonId}
          className="cv-presets__button"
          aria-labelledby={`${captionId} ${buttonId}`}
          {...buttonProps}
        >
          {state.currentPresetName === "" ? "Select Preset" : state.currentPresetName}
        </button>
        {open && (
          <div className="cv-presets__menu">
            <div aria-label="Presets" {...menuProps}>
              {state.presets.map((preset) => (
                <div key={preset.name} className="cv-presets__entry" role="none">
                  <button
                    type="button"
                    role="menuitemradio"
                    tabIndex={-1}
                    className="cv-presets__choose"
                    aria-checked={preset.name === state.currentPresetName}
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
                      role="menuitem"
                      tabIndex={-1}
                      className="cv-presets__delete"
                      aria-label={`Delete ${preset.name} preset`}
                      title={`Delete ${preset.name} preset`}
                      onClick={(event) => setConfirming({ name: preset.name, opener: event.currentTarget })}
                    >
                      <Trash2 size={14} aria-hidden="true" />
                    </button>
                  )}
                </div>
              ))}
              {!naming && (
                <button type="button" role="menuitem" tabIndex={-1} ref={newPreset} className="cv-presets__new" onClick={() => setNaming(true)}>
                  New Preset
                </button>
              )}
            </div>
            {naming && (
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
            )}
          </div>
        )}
      </div>
      {confirming !== null && (
        <ConfirmDelete name={confirming.name} onCancel={cancelDelete} onDelete={() => handleDeletePreset(confirming.name)} />
      )}
    </div>
  );
}
