import { useAtomValue } from "jotai";
import { AlertTriangle, Server, Wifi } from "lucide-react";
import { useEffect } from "react";
import { addressProblemText, computerName } from "../format";
import { ShareAtom, type ShareState } from "../state";
import { CopyButton } from "./CopyButton";
import { StatCard } from "./StatCard";

export type RequestStatus = "idle" | "loading" | "answered" | "failed";

export interface RequestState {
  status: RequestStatus;
  value?: string;
  error?: string;
}

/**
 * What the address card shows: the answer to the start's `get_ip_address`
 * until the host's share state arrives, then the share's address. A share
 * with no address (nothing to serve on, or a failed start that got none)
 * shows the card's failure with the host's sentence; while a run is starting
 * without one the card keeps what it had.
 */
export function shownAddress(asked: RequestState, share: ShareState | undefined): RequestState {
  if (share === undefined) return asked;
  if (share.address !== null) return { status: "answered", value: share.address };
  if (share.phase === "notSharing" || share.phase === "idle") return { status: "failed", error: share.why ?? asked.error ?? "" };
  return asked;
}

export function ConnectionSection({
  hostname,
  address: asked,
}: {
  hostname: RequestState;
  /** The answer to the start's `get_ip_address`. */
  address: RequestState;
}) {
  const share = useAtomValue(ShareAtom);
  const address = shownAddress(asked, share);
  // Why the folder is not being shared right now, until it is again.
  const notSharing = share?.phase === "notSharing" ? (share.why ?? "") : undefined;
  const hostValue = hostname.value ?? "Loading...";
  const addressFailed = address.status === "failed";
  const addressValue = addressFailed ? "Private LAN unavailable" : (address.value ?? "Loading...");
  const reason = addressFailed ? address.error : undefined;
  const shownReason = reason === undefined ? undefined : addressProblemText(reason);
  // The system's own words stay in the log for whoever needs them.
  useEffect(() => {
    if (reason !== undefined && shownReason !== reason) console.info("No LAN address:", reason);
  }, [reason, shownReason]);
  return (
    <section className="cv-section" aria-labelledby="cv-connection-title">
      <h2 id="cv-connection-title" className="cv-section__title">
        Connection
      </h2>
      <p className="cv-section__lead">Share either address with the app on your phone.</p>
      <div className="cv-section__cards">
        <StatCard
          icon={<Server size={16} />}
          label="Hostname"
          value={hostValue}
          discClassName="cv-stat__disc--host"
          action={<CopyButton text="Copy Hostname" value={hostValue} label="Hostname" />}
        />
        <StatCard
          icon={<Wifi size={16} />}
          label="IP Address"
          value={addressValue}
          subValue={shownReason}
          discClassName={addressFailed ? "cv-stat__disc--failed" : "cv-stat__disc--address"}
          valueClassName={addressFailed ? "cv-stat__value--failed" : undefined}
          action={addressFailed ? undefined : <CopyButton text="Copy IP Address" value={addressValue} label="IP Address" />}
        />
      </div>
      {notSharing !== undefined && !addressFailed && (
        <div className="cv-not-sharing" role="status">
          <AlertTriangle size={16} aria-hidden="true" />
          <div>
            <div className="cv-not-sharing__title">Not sharing</div>
            <div className="cv-not-sharing__why">{notSharing}</div>
            <div className="cv-not-sharing__retry">Corvane Sync tries again by itself.</div>
          </div>
        </div>
      )}
      {!addressFailed && notSharing === undefined && (
        <p className="cv-section__hint">
          Connect your {computerName()} to the same Wi-Fi or Ethernet network as your device.
        </p>
      )}
    </section>
  );
}
