import { useAtomValue } from "jotai";
import { AlertTriangle, ChartPie, FolderOpen } from "lucide-react";
import { formatSize, sourceLabel } from "../format";
import { folderProblem, type FolderProblem, PathAtom, ShareAtom, SyncableFileSizeAtom } from "../state";
import { StatCard } from "./StatCard";

/** What the console says about a root it cannot share: a title and what to do. */
export const FOLDER_PROBLEMS: Record<FolderProblem, [string, string]> = {
  missing: ["This folder doesn't exist", "Nothing is shared from it. Choose another folder, or connect the drive it is on."],
  unreadable: ["Corvane Sync can't read this folder", "Nothing is shared from it. Choose another folder, or allow your user to open this one."],
  "not-a-folder": ["This is a file, not a folder", "Choose the folder that holds your music."],
};

export function StorageSection({ onChooseRoot }: { onChooseRoot: () => void }) {
  const path = useAtomValue(PathAtom);
  const size = useAtomValue(SyncableFileSizeAtom);
  const share = useAtomValue(ShareAtom);
  const trouble = folderProblem(path, share);
  const problem = trouble === undefined ? undefined : FOLDER_PROBLEMS[trouble];
  return (
    <section className="cv-section" aria-labelledby="cv-storage-title">
      <h2 id="cv-storage-title" className="cv-section__title">
        Storage
      </h2>
      <p className="cv-section__lead">Choose the folder Corvane should index and sync.</p>
      <div className="cv-section__cards">
        <StatCard
          icon={<FolderOpen size={16} />}
          label="Source Directory"
          value={sourceLabel(path)}
          // The whole path on one line, cut short when it is long; the
          // tooltip and, for the keyboard, the focus show all of it.
          subValue={path === "" ? undefined : path}
          subFocusable
          discClassName={problem ? "cv-stat__disc--failed" : undefined}
          action={
            <button type="button" className="cv-change" aria-label="Change source folder" onClick={onChooseRoot}>
              Change
            </button>
          }
        />
        {/* Present while empty, so that a screen reader hears the notice arrive. */}
        <div role="status">
          {problem && (
            <div className="cv-notice">
              <AlertTriangle size={16} aria-hidden="true" />
              <div>
                <div className="cv-notice__title">{problem[0]}</div>
                <div>{problem[1]}</div>
              </div>
            </div>
          )}
        </div>
        <StatCard icon={<ChartPie size={16} />} label="Total Size" value={formatSize(size, 2)} />
      </div>
    </section>
  );
}
