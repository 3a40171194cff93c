import { useAtomValue } from "jotai";
import { Smartphone } from "lucide-react";
import { useEffect, useState } from "react";
import { formatSize } from "../format";
import { PathAtom, type Phone, PhonesAtom } from "../state";

/** "just now", "12 s ago", "3 min ago": calm, coarse steps. */
export function askedText(lastSeen: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - lastSeen) / 1000));
  if (seconds < 5) return "just now";
  if (seconds < 60) return `${seconds} s ago`;
  return `${Math.floor(seconds / 60)} min ago`;
}

export function phoneLine(phone: Phone, now: number): string {
  const files = `${phone.files} ${phone.files === 1 ? "file" : "files"}`;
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

export function NextStepCard({ onChooseRoot }: { onChooseRoot: () => void }) {
  const path = useAtomValue(PathAtom);
  const phones = useAtomValue(PhonesAtom);
  const now = useNow(5000);
  const seen = phones.length > 0;
  return (
    <div className="cv-next cv-animate" role="group" aria-label="Next step">
      <div className="cv-next__top">
        <div>
          <div className="cv-next__eyebrow">{seen ? "Phones" : "Next step"}</div>
          <div className="cv-next__title cv-display">{seen ? "Your phone is syncing" : "Open the mobile app"}</div>
        </div>
        <div className="cv-next__disc" aria-hidden="true">
          <Smartphone size={20} />
        </div>
      </div>
      {!seen && <p className="cv-next__text">Enter the hostname or IP shown above to start syncing.</p>}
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
