import toast from "react-hot-toast";
import { getErrorMessage } from "./format";
import * as host from "./host";

const TITLE = "Corvane Sync Update";

export const upToDateText = (version: string) =>
  `Current version: ${version}\nLatest version: ${version}\n\nCorvane Sync is already up to date.`;

// Notes longer than this are cut: the question must stay readable and its
// buttons on screen, whatever the feed sends.
export const NOTES_LIMIT = 2000;

/** At most `limit` characters (code points, never half of one), with "…" when cut. */
export function shortened(text: string, limit: number): string {
  const points = Array.from(text);
  return points.length <= limit ? text : `${points.slice(0, limit).join("").trimEnd()}…`;
}

export function offerText(offer: host.UpdateOffer): string {
  const text = `Current version: ${offer.currentVersion}\nLatest version: ${offer.version}\n\nInstall this update now?`;
  return offer.body ? `${text}\n\n${shortened(offer.body, NOTES_LIMIT)}` : text;
}

/** A failure after the user chose to install: always worth showing. */
export class InstallFailure extends Error {
  constructor(readonly reason: unknown) {
    super(getErrorMessage(reason));
    this.name = "InstallFailure";
  }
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
  const installing = host.downloadAndInstall((event) => {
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
  await installing.catch((reason: unknown) => {
    throw new InstallFailure(reason);
  });
  console.log("update installed");
  await host.relaunch();
}

let manualCheck: Promise<void> | undefined;

export const alreadyCheckingText = "Corvane Sync is already checking for updates.";

/** The menu's request: one manual check at a time, failures shown as a toast. */
export function runManualCheck(): Promise<void> | undefined {
  if (manualCheck) {
    // Said, not dropped: the first check's answer is on its way.
    toast(alreadyCheckingText, { duration: 3000 });
    return undefined;
  }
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

/**
 * The silent check at start: a failed check is only logged, but once the
 * user chose to install, a failure is shown as for the menu's check.
 */
export function runAutomaticCheck(): Promise<void> {
  return checkForUpdates({ notifyWhenCurrent: false }).catch((error: unknown) => {
    if (error instanceof InstallFailure) {
      toast.error(error.message, { duration: 5000 });
      return;
    }
    console.error("Update check failed:", getErrorMessage(error));
  });
}
