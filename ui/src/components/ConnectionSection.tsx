import { AlertTriangle, Server, Wifi } from "lucide-react";
import { computerName } from "../format";
import { CopyButton } from "./CopyButton";
import { StatCard } from "./StatCard";

export type RequestStatus = "idle" | "loading" | "answered" | "failed";

export interface RequestState {
  status: RequestStatus;
  value?: string;
  error?: string;
}

export function ConnectionSection({
  hostname,
  address,
  notSharing,
}: {
  hostname: RequestState;
  address: RequestState;
  /** Why the folder is not being shared right now, until it is again. */
  notSharing?: string;
}) {
  const hostValue = hostname.value ?? "Loading...";
  const addressFailed = address.status === "failed";
  const addressValue = addressFailed ? "Private LAN unavailable" : (address.value ?? "Loading...");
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
          subValue={addressFailed ? address.error : undefined}
          discClassName={addressFailed ? "cv-stat__disc--failed" : "cv-stat__disc--address"}
          valueClassName={addressFailed ? "cv-stat__value--failed" : undefined}
          action={addressFailed ? undefined : <CopyButton text="Copy IP Address" value={addressValue} label="IP Address" />}
        />
      </div>
      {notSharing && !addressFailed && (
        <div className="cv-not-sharing" role="status">
          <AlertTriangle size={16} aria-hidden="true" />
          <div>
            <div className="cv-not-sharing__title">Not sharing</div>
            <div className="cv-not-sharing__why">{notSharing}</div>
            <div className="cv-not-sharing__retry">Corvane Sync tries again by itself.</div>
          </div>
        </div>
      )}
      {!addressFailed && !notSharing && (
        <p className="cv-section__hint">
          Connect your {computerName()} to the same Wi-Fi or Ethernet network as your device.
        </p>
      )}
    </section>
  );
}
