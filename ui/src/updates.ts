import toast from "react-hot-toast";
import { getErrorMessage } from "./format";
import * as host from "./host";

const TITLE = "Corvane Sync Update";

export const upToDateText = (version: string) =>
  `Current version: ${version}\nLatest version: ${version}\n\nCorvane Sync is already up to date.`;

export function offerText(offer: host.UpdateOffer): string {
  const text = `Current version: ${offer.currentVersion}\nLatest version: ${offer.version}\n\nInstall this update now?`;
  return offer.body ? `${text}\n\n${offer.body}` : text;
}

/**
 * One update check. Without an offer it stays silent unless
 * `notifyWhenCurrent` is set; with one it asks, then downloads, installs and
 * relaunches. Any failure rejects, and the caller decides whether the user
 * sees it.
 */
export async function checkForUpdates({ notifyWhenCurrent }: { notifyWhenCurrent: boolean }): Promise<void> {
  const offer = await host.checkUpdate();
  if (!offer) {
    if (!notifyWhenCurrent) return;
    const version = await host.getVersion();
    await host.message(upToDateText(version), { title: TITLE, kind: "info" });
    return;
  }
  console.log(`found update ${offer.version} from ${offer.date} with notes ${offer.body}`);
  const install = await host.ask(offerText(offer), {
    title: TITLE,
    kind: "info",
    okLabel: "Install Update",
    cancelLabel: "Later",
  });
  if (install !== true) {
    console.log(`skipped update ${offer.version}`);
    return;
  }
  let downloaded = 0;
  let contentLength = 0;
  await host.downloadAndInstall((event) => {
    switch (event.event) {
      case "Started":
        contentLength = event.data.contentLength ?? 0;
        console.log(`started downloading ${contentLength} bytes`);
        break;
      case "Progress":
        downloaded += event.data.chunkLength;
        console.log(`downloaded ${downloaded} from ${contentLength}`);
        break;
      case "Finished":
        console.log("download finished");
        break;
    }
  });
  console.log("update installed");
  await host.relaunch();
}

let manualCheck: Promise<void> | undefined;

/** The menu's request: one manual check at a time, failures shown as a toast. */
export function runManualCheck(): Promise<void> | undefined {
  if (manualCheck) return undefined;
  const check = checkForUpdates({ notifyWhenCurrent: true })
    .catch((error: unknown) => {
      toast.error(getErrorMessage(error), { duration: 5000 });
    })
    .finally(() => {
      manualCheck = undefined;
    });
  manualCheck = check;
  return check;
}

/** The silent check at start; failures are only logged. */
export function runAutomaticCheck(): Promise<void> {
  return checkForUpdates({ notifyWhenCurrent: false }).catch((error: unknown) => {
    console.error("Update check failed:", getErrorMessage(error));
  });
}
