import { useAtomValue } from "jotai";
import { ChartPie, FolderOpen } from "lucide-react";
import { formatSize, sourceLabel } from "../format";
import { PathAtom, SyncableFileSizeAtom } from "../state";
import { StatCard } from "./StatCard";

export function StorageSection({ onChooseRoot }: { onChooseRoot: () => void }) {
  const path = useAtomValue(PathAtom);
  const size = useAtomValue(SyncableFileSizeAtom);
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
          subValue={path === "" ? undefined : path}
          action={
            <button type="button" className="cv-change" onClick={onChooseRoot}>
              Change
            </button>
          }
        />
        <StatCard icon={<ChartPie size={16} />} label="Total Size" value={formatSize(size, 2)} />
      </div>
    </section>
  );
}
