import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";

const ITEMS = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

/** The entries of a menu, in order. */
export const menuItems = (menu: HTMLElement | null): HTMLElement[] => (menu ? [...menu.querySelectorAll<HTMLElement>(ITEMS)] : []);

/**
 * A button that opens a menu. Enter, Space, a click or Down open it on its
 * first entry, Up on its last; Down, Up, Home and End move between entries;
 * Escape closes it and gives the focus back to the button, and so does
 * Shift+Tab; Tab closes it, and so does the button clicked again. A press
 * elsewhere or the focus going elsewhere close it too, unless `stays` is set:
 * such a menu stays open while the user works elsewhere on the page. Work
 * inside `wrapper` (a field or a dialog of the menu's own) keeps it open.
 */
export function useMenuButton({ stays = false }: { stays?: boolean } = {}) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const wrapper = useRef<HTMLDivElement>(null);
  const focusOnOpen = useRef<"first" | "last" | undefined>(undefined);
  // Tab pressed inside: the focus that leaves next closes the menu even when
  // it stays open for everything else.
  const tabbing = useRef(false);
  const menuId = useId();

  const show = useCallback((where: "first" | "last") => {
    focusOnOpen.current = where;
    setOpen(true);
  }, []);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  }, []);

  useLayoutEffect(() => {
    if (!open || focusOnOpen.current === undefined) return;
    const items = menuItems(menu.current);
    (focusOnOpen.current === "first" ? items[0] : items.at(-1))?.focus();
    focusOnOpen.current = undefined;
  }, [open]);

  // WebKit does not focus buttons on click, so a pointer press is watched as
  // well as the focus.
  useEffect(() => {
    if (!open) return;
    tabbing.current = false;
    const outside = (target: EventTarget | null) => target instanceof Node && !wrapper.current?.contains(target);
    const onPointerDown = (event: PointerEvent) => {
      if (!stays && outside(event.target)) setOpen(false);
    };
    const onFocusIn = (event: FocusEvent) => {
      const leaving = tabbing.current;
      tabbing.current = false;
      if (outside(event.target) && (leaving || !stays)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown);
      document.removeEventListener("focusin", onFocusIn);
    };
  }, [open, stays]);

  const buttonProps = {
    ref: button,
    "aria-haspopup": "menu" as const,
    "aria-expanded": open,
    "aria-controls": open ? menuId : undefined,
    onClick: () => (open ? close(false) : show("first")),
    onKeyDown: (event: KeyboardEvent<HTMLButtonElement>) => {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        show(event.key === "ArrowDown" ? "first" : "last");
      } else if (event.key === "Escape" && open) {
        event.preventDefault();
        close(true);
      } else if (event.key === "Tab" && open) {
        // From the button, Tab leaves the menu behind whichever way it goes.
        tabbing.current = true;
      }
    },
  };

  const menuProps = {
    ref: menu,
    id: menuId,
    role: "menu" as const,
    onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => {
      const items = menuItems(menu.current);
      const at = items.indexOf(document.activeElement as HTMLElement);
      const move = (index: number) => {
        event.preventDefault();
        items[(index + items.length) % items.length]?.focus();
      };
      switch (event.key) {
        case "ArrowDown":
          return move(at + 1);
        case "ArrowUp":
          return move(at < 0 ? -1 : at - 1);
        case "Home":
          return move(0);
        case "End":
          return move(-1);
        case "Escape":
          event.preventDefault();
          return close(true);
        case "Tab":
          // Forward, the focus goes on to what follows the menu, and the menu
          // closes as it leaves; back, it returns to the button.
          if (event.shiftKey) {
            event.preventDefault();
            close(true);
          } else tabbing.current = true;
          return;
      }
    },
  };

  return { open, close, buttonProps, menuProps, wrapper, menu };
}
