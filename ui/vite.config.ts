import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The crash reporting endpoint is a build setting: it comes from the
// environment of the release build and is never written into the source.
const crashDsn = process.env.CORVANE_UI_CRASH_DSN ?? "";

// What the built console may load and run: its own files only. No frames, no
// plugins, no inline or foreign scripts (a javascript: address is an inline
// script), so nothing but the console's own code ever runs in its window.
// Inline styles stay allowed: the toasts insert their style sheet at run
// time. The reporting service is the one outside address, and only when the
// build has one.
export function contentSecurityPolicy(dsn: string): string {
  const reports = dsn === "" ? "" : ` ${new URL(dsn).origin}`;
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "font-src 'self' data:",
    `connect-src 'self'${reports}`,
    // The reporting client compresses in a worker it makes from a blob.
    `worker-src 'self'${dsn === "" ? "" : " blob:"}`,
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

// Only the built page carries the policy: the development server's live
// reload runs inline scripts and talks over a web socket.
function policyInBuild(dsn: string): Plugin {
  return {
    name: "corvane-content-security-policy",
    apply: "build",
    transformIndexHtml: {
      order: "pre",
      handler: () => [
        {
          tag: "meta",
          attrs: { "http-equiv": "Content-Security-Policy", content: contentSecurityPolicy(dsn) },
          injectTo: "head-prepend",
        },
      ],
    },
  };
}

export default defineConfig({
  plugins: [react(), policyInBuild(crashDsn)],
  define: {
    __CRASH_DSN__: JSON.stringify(crashDsn),
  },
  // The host's development build loads the page from this port.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    sourcemap: true,
    // One script bundle and one stylesheet for the host to embed; fonts are
    // inlined so the page needs no other file.
    assetsInlineLimit: 1024 * 1024,
    cssCodeSplit: false,
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
  },
});
