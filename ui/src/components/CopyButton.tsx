import { Copy } from "lucide-react";
import toast from "react-hot-toast";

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
    // Drawn, not an emoji: a system without a colour emoji font would show
    // an empty box.
    icon: <Copy size={14} strokeWidth={2} aria-hidden="true" />,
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
