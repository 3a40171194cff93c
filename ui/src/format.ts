const UNITS = ["B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];
const MAX_EXPONENT = UNITS.length - 1;

/**
 * A byte count in decimal units, rounded half up to `decimals` places
 * (whole bytes below 1 kB), without trailing zeros: 1536 → "1.54 kB".
 *
 * Works on integers throughout: a floating-point log or division would put
 * 1 000 000 at "1000 kB" or round 1.005 down.
 */
export function formatSize(bytes: number, decimals: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  const count = BigInt(Math.round(bytes));
  if (count === 0n) return "0 B";
  let exponent = 0;
  let divisor = 1n;
  while (exponent < MAX_EXPONENT && count >= divisor * 1000n) {
    divisor *= 1000n;
    exponent++;
  }
  const places = exponent === 0 ? 0 : decimals;
  const scale = 10n ** BigInt(places);
  // Half up: floor((count * scale) / divisor + 1/2).
  let scaled = (count * scale * 2n + divisor) / (divisor * 2n);
  if (scaled === 1000n * scale && exponent < MAX_EXPONENT) {
    exponent++;
    scaled = scale;
  }
  const whole = scaled / scale;
  let fraction = (scaled % scale).toString().padStart(places, "0").replace(/0+$/, "");
  if (places === 0) fraction = "";
  return `${whole}${fraction ? `.${fraction}` : ""} ${UNITS[exponent]}`;
}

/** The local calendar date of a time in milliseconds, as YYYY-MM-DD. */
export function formatModifiedTime(ms: number): string {
  const date = new Date(ms);
  const year = String(date.getFullYear()).padStart(4, "0");
  const month = String(date.getMonth() + 1).padStart(2, "0");
  const day = String(date.getDate()).padStart(2, "0");
  return `${year}-${month}-${day}`;
}

/** What the user sees for a failed call. */
export function getErrorMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "Something went wrong";
}

/** The last component of the root path, or the whole path when it ends in a separator. */
export function sourceLabel(path: string): string {
  if (path === "") return "Not selected";
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const tail = path.slice(cut + 1);
  return tail === "" ? path : tail;
}

/** A count with the digit grouping of `locale` (the page's own when absent): 20000 → "20,000" in English. */
export function formatCount(count: number, locale?: string): string {
  return count.toLocaleString(locale);
}

export function fileCountText(count: number): string {
  return `${formatCount(count)} files`;
}

/**
 * What the line under the file count says is shared: everything in the
 * folder while nothing is ticked, else how many of its files. `label` is the
 * folder's name as the Source Directory card shows it.
 */
export function sharingText(label: string, shared: number, total: number, ticked: boolean, locale?: string): string {
  const files = `${formatCount(total, locale)} files`;
  if (!ticked) return `Sharing everything in ${label} — ${files}`;
  return `Sharing ${formatCount(shared, locale)} of ${files}`;
}

// The address choice's own words for a computer that is on no network at
// all: no interfaces to list, no route out, no address on the route.
const NO_NETWORK_FAILURES = [
  "failed to determine default IPv4 route",
  "getifaddrs failed",
  "failed to create route lookup socket",
  "failed to read routed local address",
];

export const NO_NETWORK_TEXT = "Not connected to a network";

/**
 * The reason shown under "Private LAN unavailable". The system's terms for
 * "no network" become plain words; anything else (the host's own sentences)
 * is shown as it came. A cause the host may have added after a colon counts
 * as the same failure.
 */
export function addressProblemText(reason: string): string {
  const text = reason.trim();
  const plain = NO_NETWORK_FAILURES.some((failure) => text === failure || text.startsWith(`${failure}:`));
  return plain ? NO_NETWORK_TEXT : reason;
}

/** What the user calls this machine: "Mac" on macOS, "computer" anywhere else. */
export function computerName(platform: string = globalThis.navigator?.platform ?? ""): string {
  return /^Mac/i.test(platform) ? "Mac" : "computer";
}
