import { useAtomValue } from "jotai";
import { Smartphone } from "lucide-react";
import { useEffect, useState } from "react";
import { formatCount, formatSize } from "../format";
import { nextStep, type NextStep, PathAtom, type Phone, type PhoneDownload, PhonesAtom, ShareAtom } from "../state";

/** "just now", "12 s ago", "3 min ago": calm, coarse steps. */
export function askedText(lastSeen: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - lastSeen) / 1000));
  if (seconds < 5) return "just now";
  if (seconds < 60) return `${seconds} s ago`;
  return `${Math.floor(seconds / 60)} min ago`;
}

/** Whether the phone is receiving a file right now. */
export function syncing(phone: Phone): boolean {
  return phone.downloads.length > 0 || phone.moreDownloads > 0;
}

export function phoneLine(phone: Phone, now: number): string {
  const files = `${formatCount(phone.files)} ${phone.files === 1 ? "file" : "files"}`;
  const state = syncing(phone) ? "syncing" : phone.connected ? "connected" : `asked ${askedText(phone.lastSeen, now)}`;
  const who = phone.name ? `${phone.name} (${phone.address})` : phone.address;
  return `${who} · ${state} · ${files}, ${formatSize(phone.bytes, 1)}`;
}

/**
 * The card's title over the phones: what is happening, not what might be.
 * "Syncing" only while a file is on its way to a phone; otherwise when one
 * last arrived, or that a phone is connected, or when one was last seen.
 */
export function phonesTitle(phones: Phone[], now: number): string {
  if (phones.some(syncing)) return "Syncing";
  const synced = Math.max(0, ...phones.map((p) => p.lastSynced ?? 0));
  if (synced > 0) return `Last synced ${askedText(synced, now)}`;
  if (phones.some((p) => p.connected)) return "Connected";
  return `Phone seen ${askedText(Math.max(...phones.map((p) => p.lastSeen)), now)}`;
}

/** "9 s left", "4 min left", "1 h 5 min left". */
export function timeLeft(seconds: number): string {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 60) return `${s} s left`;
  const minutes = Math.ceil(s / 60);
  if (minutes < 60) return `${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  return minutes % 60 === 0 ? `${hours} h left` : `${hours} h ${minutes % 60} min left`;
}

/** "45% · 12.3 MB of 27 MB · 2.1 MB/s · 7 s left"; speed and time once known. */
export function downloadText(d: PhoneDownload): string {
  const parts = [`${percentOf(d)}%`, `${formatSize(d.received, 1)} of ${formatSize(d.total, 1)}`];
  if (d.rate > 0) {
    parts.push(`${formatSize(d.rate, 1)}/s`);
    parts.push(timeLeft((d.total - d.received) / d.rate));
  }
  return parts.join(" · ");
}

export function percentOf(d: PhoneDownload): number {
  return d.total > 0 ? Math.min(100, Math.floor((d.received * 100) / d.total)) : 0;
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

function DownloadRow({ d }: { d: PhoneDownload }) {
  const percent = percentOf(d);
  return (
    <li className="cv-download">
      <div className="cv-download__name">{d.name}</div>
      <div
        className="cv-download__bar"
        role="progressbar"
        aria-label={d.name}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-valuetext={downloadText(d)}
      >
        <div className="cv-download__fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="cv-download__text">{downloadText(d)}</div>
    </li>
  );
}

export function NextStepCard({ onChooseRoot }: { onChooseRoot: () => void }) {
  const path = useAtomValue(PathAtom);
  const share = useAtomValue(ShareAtom);
  const phones = useAtomValue(PhonesAtom);
  const now = useNow(1000);
  const step = nextStep(path, share);
  // Phones are shown while the folder is served: otherwise the card says
  // what stands in the way.
  const seen = step.kind === "phone" && phones.length > 0;
  const [title, text] = seen ? [phonesTitle(phones, now), ""] : nextStepTexts(step);
  return (
    <div className="cv-next cv-animate" role="group" aria-label="Next step">
      <div className="cv-next__top">
        <div>
          <div className="cv-next__eyebrow">{seen ? "Phones" : "Next step"}</div>
          <div className="cv-next__title cv-display">{title}</div>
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
              {syncing(phone) && (
                <ul className="cv-downloads" aria-label={`Downloads to ${phone.name ?? phone.address}`}>
                  {phone.downloads.map((d, i) => (
                    <DownloadRow key={`${i}:${d.name}`} d={d} />
                  ))}
                  {phone.moreDownloads > 0 && (
                    <li className="cv-download__more">{`and ${formatCount(phone.moreDownloads)} more`}</li>
                  )}
                </ul>
              )}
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
