import { defineConfig } from "vitest/config";

// End-to-end tests: the built page in Debian's Chromium with a fake host.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
