import { useAtomValue, useSetAtom } from "jotai";
import { AlertTriangle, FolderOpen } from "lucide-react";
import { FileSelector } from "../FileSelector";
import { fileCountText, sharingText, sourceLabel } from "../format";
import {
  folderProblem,
  ListedFilesAtom,
  PathAtom,
  SelectedFileNodesAtom,
  SelectionReachAtom,
  ShareAtom,
  SyncableFileCountAtom,
} from "../state";

export const NOTHING_SHARED_TEXT = "None of the ticked folders are in this folder, so nothing is shared";

/** Before any folder is chosen there is nothing to list: the panel says what comes first. */
function FirstStep({ onChooseRoot }: { onChooseRoot: () => void }) {
  return (
    <div className="cv-first">
      <div className="cv-first__disc" aria-hidden="true">
        <FolderOpen size={22} />
      </div>
      <h2 className="cv-first__title cv-display">Start by choosing your music folder</h2>
      <p className="cv-first__text">Its files show up here, and you pick what your phone gets. Nothing is shared until you choose one.</p>
      <button type="button" className="cv-first__choose" onClick={onChooseRoot}>
        Choose a folder
      </button>
    </div>
  );
}

/**
 * Ticks kept from another folder can name nothing in this one: every box is
 * empty and the phone gets nothing. Said plainly, with the way out at hand.
 * Present while empty, so that a screen reader hears the notice arrive.
 */
function NothingShared() {
  const reach = useAtomValue(SelectionReachAtom);
  const setSelection = useSetAtom(SelectedFileNodesAtom);
  const clear = () => {
    // The button goes with the notice; the focus stays in the library, on
    // the tree's one Tab stop, rather than fall to the page.
    document.querySelector<HTMLElement>('.cv-tree [role="treeitem"][tabindex="0"]')?.focus();
    setSelection([]);
  };
  return (
    <div role="status" className="cv-library__status">
      {reach === "nothing" && (
        <div className="cv-notice cv-notice--library">
          <AlertTriangle size={16} aria-hidden="true" />
          <div className="cv-notice__title">{NOTHING_SHARED_TEXT}</div>
          <button type="button" className="cv-notice__action" onClick={clear}>
            Clear selection
          </button>
        </div>
      )}
    </div>
  );
}

export function FileLibraryPanel({ onChooseRoot }: { onChooseRoot: () => void }) {
  const listed = useAtomValue(ListedFilesAtom);
  const count = useAtomValue(SyncableFileCountAtom);
  const selection = useAtomValue(SelectedFileNodesAtom);
  const path = useAtomValue(PathAtom);
  // A folder that isn't there has nothing to index: no spinner for it.
  const share = useAtomValue(ShareAtom);
  const problem = folderProblem(path, share);
  const chosen = path !== "";
  // What the count means, once there is a list of a folder that can be shared.
  const scope = chosen && listed !== undefined && !problem ? sharingText(sourceLabel(path), count, listed.length, selection.length > 0) : undefined;
  return (
    <main className="cv-library cv-body">
      <header className="cv-library__header">
        <h1 className="cv-library__title cv-display">Library Content</h1>
        <div className="cv-library__totals">
          {/* Heard whenever it changes: ticking a folder says how many files go. */}
          <span className="cv-library__count" role="status">
            {fileCountText(count)}
          </span>
          {scope !== undefined && <span className="cv-library__scope">{scope}</span>}
        </div>
      </header>
      <div className="cv-library__body">
        {!chosen ? (
          <FirstStep onChooseRoot={onChooseRoot} />
        ) : problem && (listed === undefined || listed.length === 0) ? (
          // The storage section announces the problem; this only says why
          // the list is empty.
          <div className="cv-indexing">
            <span>Nothing to list from this folder.</span>
          </div>
        ) : listed === undefined ? (
          <div className="cv-indexing" role="status">
            <span className="cv-spinner" aria-hidden="true" />
            <span>Indexing your library...</span>
          </div>
        ) : (
          <>
            <NothingShared />
            <FileSelector />
          </>
        )}
      </div>
    </main>
  );
}
