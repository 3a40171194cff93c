import { Copy } from "lucide-react";
import toast from "react-hot-toast";

const CLIPBOARD = "📋";

let emojiKnown: boolean | undefined;

/**
 * Whether some font here draws the clipboard picture: drawn on a canvas, it
 * must leave ink, and other ink than a code point no font has (the empty box
 * or nothing at all that stands in for a missing picture). Asked once.
 */
export function clipboardEmojiDrawn(): boolean {
  if (emojiKnown !== undefined) return emojiKnown;
  emojiKnown = false;
  try {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 32;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) return emojiKnown;
    // The system's own fallback finds the picture's font, as it does in the toast.
    context.font = "24px sans-serif";
    context.textBaseline = "top";
    const ink = (text: string) => {
      context.clearRect(0, 0, 32, 32);
      context.fillText(text, 2, 2);
      return context.getImageData(0, 0, 32, 32).data;
    };
    const picture = ink(CLIPBOARD);
    const missing = ink("\u{10FFFD}");
    let inked = false;
    let differs = false;
    for (let i = 0; i < picture.length; i++) {
      if (i % 4 === 3 && picture[i] !== 0) inked = true;
      if (picture[i] !== missing[i]) differs = true;
    }
    emojiKnown = inked && differs;
  } catch {
    // No canvas to ask: the drawn icon is sure to show.
  }
  return emojiKnown;
}

export async function copyText(value: string, label: string): Promise<void> {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (!clipboard || typeof clipboard.writeText !== "function") {
    console.error("Clipboard not supported");
    return;
  }
  try {
    await clipboard.writeText(value);
  } catch (error) {
    console.error("Copy failed", error);
    return;
  }
  toast.success(`${label} copied`, {
    // The clipboard picture; drawn instead where no font has it, which would
    // show an empty box.
    icon: clipboardEmojiDrawn() ? (
      <span className="cv-toast__emoji" aria-hidden="true">
        {CLIPBOARD}
      </span>
    ) : (
      <Copy size={14} strokeWidth={2} aria-hidden="true" />
    ),
    duration: 2000,
    style: { borderRadius: "10px", background: "#333", color: "#fff", fontSize: "14px" },
  });
}

/** Round copy button; its text is both tooltip and accessible name. */
export function CopyButton({ text, value, label }: { text: string; value: string; label: string }) {
  return (
    <button type="button" className="cv-copy" title={text} aria-label={text} onClick={() => void copyText(value, label)}>
      <Copy size={14} strokeWidth={2} />
    </button>
  );
}
