import { describe, expect, it } from "vitest";
import { createPreset, deletePreset } from "../src/components/PresetSelector";
import { defaultPresetsState, type PresetsState } from "../src/state";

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
