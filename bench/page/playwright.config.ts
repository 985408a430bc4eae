// The page's benchmark: a 100,000-entry folder in Debian's Chromium.
import { defineConfig } from "@playwright/test";

export default defineConfig({
  testDir: ".",
  testMatch: "*.bench.ts",
  timeout: 600_000,
  workers: 1,
  reporter: [["list"]],
  outputDir: (process.env.TARN_BUILD_DIR ?? "../../build") + "/page-bench-results",
  use: {
    headless: true,
    launchOptions: { executablePath: process.env.TARN_CHROMIUM ?? "/usr/bin/chromium" },
    viewport: { width: 1280, height: 800 },
  },
});
