import { useAtomValue } from "jotai";
import { Smartphone } from "lucide-react";
import { useEffect, useState } from "react";
import { formatCount, formatSize } from "../format";
import { nextStep, type NextStep, PathAtom, type Phone, PhonesAtom, ShareAtom } from "../state";

/** "just now", "12 s ago", "3 min ago": calm, coarse steps. */
export function askedText(lastSeen: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - lastSeen) / 1000));
  if (seconds < 5) return "just now";
  if (seconds < 60) return `${seconds} s ago`;
  return `${Math.floor(seconds / 60)} min ago`;
}

export function phoneLine(phone: Phone, now: number): string {
  const files = `${formatCount(phone.files)} ${phone.files === 1 ? "file" : "files"}`;
  const state = phone.connected ? "connected" : `asked ${askedText(phone.lastSeen, now)}`;
  const who = phone.name ? `${phone.name} (${phone.address})` : phone.address;
  return `${who} · ${state} · ${files}, ${formatSize(phone.bytes, 1)}`;
}

function useNow(everyMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs]);
  return now;
}

const WAITING_TEXTS: Record<Extract<NextStep, { kind: "waiting" }>["why"], string> = {
  starting: "Sharing starts in a moment.",
  folder: "The source folder can't be shared; see Storage above.",
  network: "There is no local network to share on.",
  failed: "Sharing could not start; see Connection above.",
};

/**
 * Title and text of the card for each step. Before anything is shared the
 * phone would only be refused, so the card asks for it only once the folder
 * is served; until then it says what stands in the way, in a few words (the
 * sections above say the rest).
 */
export function nextStepTexts(step: NextStep): [title: string, text: string] {
  switch (step.kind) {
    case "choose":
      return ["Choose a music folder", "Your phone connects once it is shared."];
    case "phone":
      return ["Open the mobile app", "Enter the hostname or IP shown above to start syncing."];
    case "waiting":
      return ["Not sharing yet", WAITING_TEXTS[step.why]];
  }
}

export function NextStepCard({ onChooseRoot }: { onChooseRoot: () => void }) {
  const path = useAtomValue(PathAtom);
  const share = useAtomValue(ShareAtom);
  const phones = useAtomValue(PhonesAtom);
  const now = useNow(5000);
  const seen = phones.length > 0;
  const [title, text] = nextStepTexts(nextStep(path, share));
  return (
    <div className="cv-next cv-animate" role="group" aria-label="Next step">
      <div className="cv-next__top">
        <div>
          <div className="cv-next__eyebrow">{seen ? "Phones" : "Next step"}</div>
          <div className="cv-next__title cv-display">{seen ? "Your phone is syncing" : title}</div>
        </div>
        <div className="cv-next__disc" aria-hidden="true">
          <Smartphone size={20} />
        </div>
      </div>
      {!seen && <p className="cv-next__text">{text}</p>}
      {seen && (
        <ul className="cv-phones" aria-label="Phones">
          {phones.map((phone) => (
            <li key={phone.address} className="cv-phones__phone">
              <div className="cv-phones__line">{phoneLine(phone, now)}</div>
              {phone.downloads.slice(0, 1).map((d) => (
                <div key={d.name} className="cv-phones__progress">
                  {`${d.name} — ${formatSize(d.sent, 1)} of ${formatSize(d.total, 1)}`}
                </div>
              ))}
            </li>
          ))}
        </ul>
      )}
      {path === "" && (
        <button type="button" className="cv-next__choose" onClick={onChooseRoot}>
          Select a source folder
        </button>
      )}
    </div>
  );
}
