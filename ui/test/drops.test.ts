import { describe, expect, it } from "vitest";
import { refuseDrops } from "../src/drops";

// The engine's default action for a drop is to load what was dropped in
// place of the console; only a cancelled event stops it.
describe("refuseDrops", () => {
  it("cancels every drag over the window and every drop, wherever it lands", () => {
    refuseDrops(window);
    const target = document.createElement("div");
    document.body.append(target);
    for (const type of ["dragenter", "dragover", "drop"]) {
      for (const where of [document.body, target]) {
        const event = new Event(type, { bubbles: true, cancelable: true });
        where.dispatchEvent(event);
        expect(event.defaultPrevented, `${type} on ${where.nodeName}`).toBe(true);
      }
    }
    // Other events keep their default.
    const click = new Event("click", { bubbles: true, cancelable: true });
    target.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(false);
  });
});
