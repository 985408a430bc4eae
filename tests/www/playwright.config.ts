// Browser tests of the web page: Debian's Chromium, headless, against the
// real host that each test file starts on loopback (tests/www/host.ts).
import { defineConfig } from "@playwright/test";

export default defineConfig({
  testDir: ".",
  testMatch: "*.spec.ts",
  timeout: 120_000,
  expect: { timeout: 10_000 },
  fullyParallel: false,
  workers: Number(process.env.TARN_PAGE_WORKERS ?? 1),
  reporter: [["list"]],
  outputDir: (process.env.TARN_BUILD_DIR ?? "../../build") + "/page-test-results",
  use: {
    headless: true,
    launchOptions: { executablePath: process.env.TARN_CHROMIUM ?? "/usr/bin/chromium" },
    viewport: { width: 1280, height: 800 },
    locale: "en-US",
    timezoneId: "UTC",
  },
});
