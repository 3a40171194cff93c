import { useAtomValue } from "jotai";
import { Smartphone } from "lucide-react";
import { PathAtom } from "../state";

export function NextStepCard({ onChooseRoot }: { onChooseRoot: () => void }) {
  const path = useAtomValue(PathAtom);
  return (
    <div className="cv-next cv-animate" role="group" aria-label="Next step">
      <div className="cv-next__top">
        <div>
          <div className="cv-next__eyebrow">Next step</div>
          <div className="cv-next__title cv-display">Open the mobile app</div>
        </div>
        <div className="cv-next__disc" aria-hidden="true">
          <Smartphone size={20} />
        </div>
      </div>
      <p className="cv-next__text">Enter the hostname or IP shown above to start syncing.</p>
      {path === "" && (
        <button type="button" className="cv-next__choose" onClick={onChooseRoot}>
          Select a source folder
        </button>
      )}
    </div>
  );
}
