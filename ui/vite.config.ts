import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The crash reporting endpoint is a build setting: it comes from the
// environment of the release build and is never written into the source.
const crashDsn = process.env.CORVANE_UI_CRASH_DSN ?? "";

export default defineConfig({
  plugins: [react()],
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
