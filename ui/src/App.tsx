import { useAtomValue, useSetAtom } from "jotai";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { Toaster, toast } from "react-hot-toast";
import { ConnectionSection, type RequestState } from "./components/ConnectionSection";
import { FileLibraryPanel } from "./components/FileLibraryPanel";
import { NextStepCard } from "./components/NextStepCard";
import { StorageSection } from "./components/StorageSection";
import { ThemeModeToggle, type ThemeMode } from "./components/ThemeModeToggle";
import { getErrorMessage } from "./format";
import * as host from "./host";
import {
  ListedFilesAtom,
  parseShareState,
  PathAtom,
  type Phone,
  PhonesAtom,
  SelectedFileNodesAtom,
  ShareArrivedAtom,
} from "./state";
import { readThemeMode, storeThemeMode, themeClass } from "./theme";
import { runAutomaticCheck, runManualCheck } from "./updates";

export const SETTLE_MS = 2000;
const ERROR_TOAST_MS = 5000;
const SHARE_TOAST_MS = 4000;

const showError = (error: unknown) => toast.error(getErrorMessage(error), { duration: ERROR_TOAST_MS });

/** Update check at start and on every menu request for the life of the window. */
function useUpdateChecks() {
  useEffect(() => {
    void runAutomaticCheck();
    let gone = false;
    let stop: (() => void) | undefined;
    host
      .listen("check-for-updates", () => void runManualCheck())
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch((error) => console.error("Failed to listen for update requests:", getErrorMessage(error)));
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}

/**
 * Host name, then address; each asked once per window. Once the host's share
 * state arrives it has the last word on the address (see ConnectionSection).
 */
function useConnection() {
  const [hostname, setHostname] = useState<RequestState>({ status: "idle" });
  const [address, setAddress] = useState<RequestState>({ status: "idle" });
  useEffect(() => {
    let live = true;
    const askAddress = () => {
      setAddress((state) => ({ ...state, status: "loading" }));
      host.getIpAddress().then(
        (value) => live && setAddress({ status: "answered", value }),
        (error) => live && setAddress((state) => ({ ...state, status: "failed", error: getErrorMessage(error) })),
      );
    };
    setHostname((state) => ({ ...state, status: "loading" }));
    host.getHostname().then(
      (value) => {
        if (!live) return;
        setHostname({ status: "answered", value });
        askAddress();
      },
      (error) => {
        if (!live) return;
        setHostname((state) => ({ ...state, status: "failed", error: getErrorMessage(error) }));
        // The address does not depend on the name; a host that cannot name
        // itself can still say where it serves.
        askAddress();
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return { hostname, address };
}

/**
 * Follows the host's share state: every "share-changed", and once at start
 * the state as it stands, in case the page came up after the last event. The
 * answer is asked only once the subscription is live, so that nothing falls
 * between the two, and it is dropped when an event came first: the event is
 * the newer word. `relist` reads the list again when the root came back.
 */
function useShare(relist: () => void) {
  const arrive = useSetAtom(ShareArrivedAtom);
  useEffect(() => {
    let live = true;
    let heard = false;
    let stop: (() => void) | undefined;
    const take = (payload: unknown) => {
      const next = parseShareState(payload);
      if (next === undefined) {
        console.error("Dropped a share state the console cannot read:", payload);
        return;
      }
      const { toast: text, relist: again } = arrive(next);
      if (text !== undefined) toast.success(text, { duration: SHARE_TOAST_MS, id: "share-changed" });
      if (again) relist();
    };
    host
      .listen("share-changed", (payload) => {
        if (!live) return;
        heard = true;
        take(payload);
      })
      .then((unlisten) => {
        if (!live) {
          unlisten();
          return;
        }
        stop = unlisten;
        host.getShareState().then(
          (payload) => live && !heard && take(payload),
          (error) => console.error("Failed to ask what is shared:", getErrorMessage(error)),
        );
      })
      .catch((error) => console.error("Failed to follow the share:", getErrorMessage(error)));
    return () => {
      live = false;
      stop?.();
    };
  }, [arrive, relist]);
}

/**
 * Hands root and selection to the host once they have been quiet for
 * SETTLE_MS, then fetches the list. The list is fetched after a failed push
 * too: the host keeps the folder even when it cannot share it, and the tree
 * must stay there to choose from while the share is down. Only the newest
 * push may replace the list: an older push whose answer comes late would
 * otherwise show the files of a root the host no longer serves. Returns the
 * way to read the list again for the root pushed last.
 */
function usePathsPush(): () => void {
  const path = useAtomValue(PathAtom);
  const selection = useAtomValue(SelectedFileNodesAtom);
  const setListed = useSetAtom(ListedFilesAtom);
  const latestPush = useRef(0);
  const latestList = useRef(0);
  // A list replaces the tree only while its push is the newest, and only when
  // no later list was asked for the same push.
  const list = useCallback(
    async (push: number) => {
      const mine = ++latestList.current;
      try {
        const files = await host.listFiles();
        if (push === latestPush.current && mine === latestList.current) setListed(files);
      } catch (error) {
        showError(error);
      }
    },
    [setListed],
  );
  useEffect(() => {
    const push = async () => {
      const mine = ++latestPush.current;
      if (path === "") {
        setListed([]);
        return;
      }
      try {
        await host.setPaths(path, selection);
      } catch (error) {
        if (mine === latestPush.current) showError(error);
      }
      await list(mine);
    };
    const timer = setTimeout(() => void push(), SETTLE_MS);
    return () => clearTimeout(timer);
  }, [path, selection, setListed, list]);
  return useCallback(() => {
    // Nothing pushed yet: the first push lists anyway.
    if (latestPush.current > 0) void list(latestPush.current);
  }, [list]);
}

function useThemeMode(): [ThemeMode, (mode: ThemeMode) => void] {
  const [mode, setMode] = useState<ThemeMode>(readThemeMode);
  useEffect(() => storeThemeMode(mode), [mode]);
  return [mode, setMode];
}

/** The host's word on the phones it serves. */
function usePhones() {
  const setPhones = useSetAtom(PhonesAtom);
  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    host
      .listen("phones-changed", (payload) => {
        const summary = payload as { phones?: Phone[] } | null;
        if (live && summary && Array.isArray(summary.phones)) setPhones(summary.phones);
      })
      .then((unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      })
      .catch((error) => console.error("Failed to follow the phones:", getErrorMessage(error)));
    return () => {
      live = false;
      stop?.();
    };
  }, [setPhones]);
}

/** Whether the element's content is taller than the element itself. */
function useScrolls(ref: RefObject<HTMLElement | null>): boolean {
  const [scrolls, setScrolls] = useState(false);
  useEffect(() => {
    const element = ref.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const check = () => setScrolls(element.scrollHeight > element.clientHeight + 1);
    const observer = new ResizeObserver(check);
    observer.observe(element);
    for (const child of element.children) observer.observe(child);
    check();
    return () => observer.disconnect();
  }, [ref]);
  return scrolls;
}

export function App() {
  const [mode, setMode] = useThemeMode();
  usePhones();
  const setPath = useSetAtom(PathAtom);
  const { hostname, address } = useConnection();
  useUpdateChecks();
  const relist = usePathsPush();
  useShare(relist);
  const column = useRef<HTMLElement>(null);
  const columnScrolls = useScrolls(column);

  useEffect(() => {
    const block = (event: Event) => event.preventDefault();
    document.addEventListener("contextmenu", block);
    return () => document.removeEventListener("contextmenu", block);
  }, []);

  const pickRootDirectory = useCallback(() => {
    host.openFolder().then(
      (chosen) => {
        if (typeof chosen === "string" && chosen !== "") setPath(chosen);
      },
      (error) => showError(error),
    );
  }, [setPath]);

  return (
    <div className={`cv-app ${themeClass(mode)}`}>
      <div className="cv-backdrop" aria-hidden="true">
        <div className="cv-backdrop__glow cv-backdrop__glow--one" />
        <div className="cv-backdrop__glow cv-backdrop__glow--two" />
      </div>
      <FileLibraryPanel onChooseRoot={pickRootDirectory} />
      {/* Scrolls when it is taller than the window; then the keyboard can
          reach it too, to scroll to what lies below the last button. */}
      <aside className="cv-column cv-body" aria-label="Server console" ref={column} tabIndex={columnScrolls ? 0 : undefined}>
        <div className="cv-column__content">
          <header className="cv-header cv-animate">
            <div className="cv-header__row">
              <div>
                <div className="cv-header__eyebrow">Server Console</div>
                <div className="cv-header__title cv-display">Corvane</div>
                <div className="cv-header__subtitle">Wireless Sync Server</div>
              </div>
              <ThemeModeToggle mode={mode} onChange={setMode} />
            </div>
            <p className="cv-header__intro">
              Use the hostname or IP below on your device to connect, then point the app at the folder you want to keep in sync.
            </p>
          </header>
          <ConnectionSection hostname={hostname} address={address} />
          <StorageSection onChooseRoot={pickRootDirectory} />
          <div className="cv-column__spacer" />
          <NextStepCard onChooseRoot={pickRootDirectory} />
        </div>
      </aside>
      <Toaster position="bottom-center" gutter={8} toastOptions={{ className: "cv-toast" }} />
    </div>
  );
}
