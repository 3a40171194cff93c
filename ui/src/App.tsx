import { useAtom, useAtomValue, useSetAtom } from "jotai";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { Toaster, toast } from "react-hot-toast";
import { ConnectionSection, type RequestState } from "./components/ConnectionSection";
import { FileLibraryPanel } from "./components/FileLibraryPanel";
import { NextStepCard } from "./components/NextStepCard";
import { StorageSection } from "./components/StorageSection";
import { ThemeModeToggle, type ThemeMode } from "./components/ThemeModeToggle";
import { getErrorMessage } from "./format";
import * as host from "./host";
import { ListedFilesAtom, PathAtom, type Phone, PhonesAtom, SelectedFileNodesAtom } from "./state";
import { readThemeMode, storeThemeMode, themeClass } from "./theme";
import { runAutomaticCheck, runManualCheck } from "./updates";

export const SETTLE_MS = 2000;
const ERROR_TOAST_MS = 5000;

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

/** Host name, then address; each asked once per window. */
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
    // The network changed under the app: the host moved the share; the card
    // follows, and one short toast says where the phone now finds it.
    let stopFollowing: (() => void) | undefined;
    host
      .listen("lan-address-changed", (payload) => {
        const change = payload as { address?: string; error?: string } | null;
        if (!live || !change) return;
        if (typeof change.address === "string") {
          setAddress({ status: "answered", value: change.address });
          toast.success(nowSharingText(change.address), { duration: 4000, id: "lan-address-changed" });
        } else {
          setAddress((state) => ({ ...state, status: "failed", error: change.error ?? "" }));
        }
      })
      .then((unlisten) => {
        if (live) stopFollowing = unlisten;
        else unlisten();
      })
      .catch((error) => console.error("Failed to follow the network:", getErrorMessage(error)));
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
      stopFollowing?.();
    };
  }, []);
  return { hostname, address };
}

export const nowSharingText = (address: string) => `Now sharing on ${address}`;

// While sharing failed (another program holds the port), the same folder
// and selection are handed over again this often, until it works.
export const SHARE_RETRY_MS = 15_000;

/**
 * How the root stands, asked as soon as it changes: a folder that is not
 * there (a typed path, an unplugged drive) lists as empty, which says
 * nothing. While it is not "ok" it is asked again every SHARE_RETRY_MS;
 * `returns` counts the times it came back, so that the push runs again and
 * the tree fills. Undefined while unknown, and when the host cannot tell.
 */
function useFolderState(path: string): { folder: host.FolderState | undefined; returns: number } {
  const [folder, setFolder] = useState<host.FolderState | undefined>();
  const [returns, setReturns] = useState(0);
  useEffect(() => {
    setFolder(undefined);
    if (path === "") return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = (wasMissing: boolean) => {
      host.folderState(path).then(
        (state) => {
          if (!live) return;
          setFolder(state);
          if (state !== "ok") timer = setTimeout(() => ask(true), SHARE_RETRY_MS);
          else if (wasMissing) setReturns((n) => n + 1);
        },
        (error) => console.error("Failed to ask for the folder's state:", getErrorMessage(error)),
      );
    };
    ask(false);
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [path]);
  return { folder, returns };
}

/**
 * Hands root and selection to the host once they have been quiet for
 * SETTLE_MS, then fetches the list. Only the newest push may replace the
 * list: an older push whose answer comes late would otherwise show the
 * files of a root the host no longer serves. A failed push leaves a lasting
 * "not sharing" state, with the host's sentence, and is tried again until a
 * push succeeds. A root that comes back (`returns`) is pushed again.
 */
function usePathsPush(returns: number): string | undefined {
  const path = useAtomValue(PathAtom);
  const selection = useAtomValue(SelectedFileNodesAtom);
  const setListed = useSetAtom(ListedFilesAtom);
  const latest = useRef(0);
  const [notSharing, setNotSharing] = useState<string | undefined>();
  useEffect(() => {
    let retry: ReturnType<typeof setTimeout> | undefined;
    const push = async () => {
      const mine = ++latest.current;
      if (path === "") {
        setListed([]);
        setNotSharing(undefined);
        return;
      }
      try {
        await host.setPaths(path, selection);
        if (mine === latest.current) setNotSharing(undefined);
      } catch (error) {
        if (mine !== latest.current) return;
        const first = retry === undefined;
        setNotSharing(getErrorMessage(error));
        if (first) showError(error);
        retry = setTimeout(() => void push(), SHARE_RETRY_MS);
        return;
      }
      try {
        const files = await host.listFiles();
        if (mine === latest.current) setListed(files);
      } catch (error) {
        showError(error);
      }
    };
    const timer = setTimeout(() => void push(), SETTLE_MS);
    return () => {
      clearTimeout(timer);
      if (retry !== undefined) clearTimeout(retry);
    };
  }, [path, selection, setListed, returns]);
  return notSharing;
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
  const [path, setPath] = useAtom(PathAtom);
  const { hostname, address } = useConnection();
  useUpdateChecks();
  const { folder, returns } = useFolderState(path);
  const notSharing = usePathsPush(returns);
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
      <FileLibraryPanel folder={folder} />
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
          <ConnectionSection hostname={hostname} address={address} notSharing={notSharing} />
          <StorageSection onChooseRoot={pickRootDirectory} folder={folder} />
          <div className="cv-column__spacer" />
          <NextStepCard onChooseRoot={pickRootDirectory} />
        </div>
      </aside>
      <Toaster position="bottom-center" gutter={8} toastOptions={{ className: "cv-toast" }} />
    </div>
  );
}
