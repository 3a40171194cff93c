import { useAtomValue } from "jotai";
import { FileSelector } from "../FileSelector";
import { fileCountText } from "../format";
import { folderProblem, ListedFilesAtom, PathAtom, ShareAtom, SyncableFileCountAtom } from "../state";

export function FileLibraryPanel() {
  const listed = useAtomValue(ListedFilesAtom);
  const count = useAtomValue(SyncableFileCountAtom);
  const path = useAtomValue(PathAtom);
  // A folder that isn't there has nothing to index: no spinner for it.
  const share = useAtomValue(ShareAtom);
  const problem = folderProblem(path, share);
  return (
    <main className="cv-library cv-body">
      <header className="cv-library__header">
        <h1 className="cv-library__title cv-display">Library Content</h1>
        {/* Heard whenever it changes: ticking a folder says how many files go. */}
        <span className="cv-library__count" role="status">
          {fileCountText(count)}
        </span>
      </header>
      <div className="cv-library__body">
        {problem && (listed === undefined || listed.length === 0) ? (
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
          <FileSelector />
        )}
      </div>
    </main>
  );
}
