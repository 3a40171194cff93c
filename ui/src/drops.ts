// Nothing may be dropped onto the console. Left to itself the web engine
// loads a dropped link in the window: a javascript: link would run inside
// the console, a page would replace it. The console has no drop targets of
// its own, so every drag over it is told "no drop here" and every drop is
// cancelled.
export function refuseDrops(target: Window): void {
  const refuse = (event: DragEvent) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  };
  target.addEventListener("dragenter", refuse, { capture: true });
  target.addEventListener("dragover", refuse, { capture: true });
  target.addEventListener("drop", refuse, { capture: true });
}
