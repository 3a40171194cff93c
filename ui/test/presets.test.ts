import { Provider, createStore } from "jotai";
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { PresetSelector, createPreset, deletePreset } from "../src/components/PresetSelector";
import { defaultPresetsState, type PresetsState } from "../src/state";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const state: PresetsState = {
  presets: [
    { name: "Default", selectedNodes: ["a/"] },
    { name: "Rock", selectedNodes: ["Rock/"] },
    { name: "Car", selectedNodes: [] },
  ],
  currentPresetName: "Rock",
};

describe("createPreset", () => {
  it("appends the name exactly as typed with an empty selection and makes it current", () => {
    for (const name of ["rock", " Rock", "Jazz "]) {
      const next = createPreset(state, name);
      expect(next.presets.at(-1)).toEqual({ name, selectedNodes: [] });
      expect(next.currentPresetName).toBe(name);
      expect(next.presets.slice(0, 3)).toEqual(state.presets);
    }
  });

  it("ignores blank and taken names", () => {
    for (const name of ["", "   ", "\t", "Rock", "Default"]) expect(createPreset(state, name)).toBe(state);
  });
});

describe("deletePreset", () => {
  it("keeps the current preset when another goes", () => {
    expect(deletePreset(state, "Car")).toEqual({ presets: state.presets.slice(0, 2), currentPresetName: "Rock" });
  });

  it("makes Default current when the current preset goes", () => {
    expect(deletePreset(state, "Rock")).toEqual({ presets: [state.presets[0], state.presets[2]], currentPresetName: "Default" });
  });

  it("never deletes Default", () => {
    expect(deletePreset(defaultPresetsState(), "Default")).toEqual(defaultPresetsState());
  });
});

describe("PresetSelector", () => {
  let unmount: (() => void) | undefined;
  afterEach(() => {
    unmount?.();
    unmount = undefined;
    document.body.replaceChildren();
    localStorage.clear();
  });

  function renderSelector() {
    const container = document.body.appendChild(document.createElement("div"));
    const root = createRoot(container);
    act(() => root.render(createElement(Provider, { store: createStore() }, createElement(PresetSelector))));
    unmount = () => act(() => root.unmount());
    return container;
  }

  const press = (container: HTMLElement, selector: string, text: string) => {
    const button = [...container.querySelectorAll<HTMLButtonElement>(selector)].find((b) => b.textContent === text);
    expect(button, `${selector} "${text}"`).toBeDefined();
    act(() => button!.click());
  };

  // Stored texts with the members in another order than the console writes,
  // as a hand edit or an older build may leave them.
  it.each([
    {
      name: "state members reversed",
      stored: '{"currentPresetName":"Default","presets":[{"name":"Default","selectedNodes":[]},{"name":"Rock","selectedNodes":["Rock/"]}]}',
    },
    {
      name: "preset members reversed",
      stored: '{"presets":[{"selectedNodes":[],"name":"Default"},{"selectedNodes":["Rock/"],"name":"Rock"}],"currentPresetName":"Default"}',
    },
  ])("writes presets, then currentPresetName, when switching from a stored value with $name", ({ stored }) => {
    localStorage.setItem("presets", stored);
    const container = renderSelector();
    press(container, ".cv-presets__button", "Default");
    press(container, ".cv-presets__choose", "Rock");
    expect(container.querySelector(".cv-presets__button")!.textContent).toBe("Rock");
    expect(localStorage.getItem("presets")).toBe(
      '{"presets":[{"name":"Default","selectedNodes":[]},{"name":"Rock","selectedNodes":["Rock/"]}],"currentPresetName":"Rock"}',
    );
  });
});
