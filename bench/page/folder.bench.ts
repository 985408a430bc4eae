// How fast the first rows of a 100,000-entry folder appear after the folder
// request is sent, and the longest task of the main thread while scrolling
// through it (wheel steps and jumps). Five runs; prints median and spread.
import * as fs from "node:fs";
import { expect, test } from "@playwright/test";
import { Host } from "../../tests/www/host";

const ENTRIES = 100_000;
const RUNS = 5;

test("first rows and scrolling of a 100,000-entry folder", async ({ browser }) => {
  test.skip(process.getuid?.() !== 0, "starts the host as root in single-user mode");
  const host = new Host({ mode: "single-user", shares: { big: "" } });
  const dir = host.sharePath("big") + "/many";
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < ENTRIES; i++) fs.writeFileSync(dir + "/file" + String(i).padStart(6, "0"), "");
  const firstRows: number[] = [];
  const longest: number[] = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      await host.start();
      const page = await (await browser.newContext()).newPage();
      await page.goto(host.url + host.loginPath);
      await page.getByTestId("address-login").click();
      await expect(page.getByRole("link", { name: "big" })).toBeVisible();
      // The first row with a name, timed in the page.
      await page.evaluate(() => {
        const w = window as unknown as { firstRowAt?: number; longTasks: number[] };
        w.longTasks = [];
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) w.longTasks.push(e.duration);
        }).observe({ type: "longtask" });
        new MutationObserver((_, observer) => {
          if (document.querySelector('#rows-viewport .row[data-name^="file"]')) {
            w.firstRowAt = performance.timeOrigin + performance.now();
            observer.disconnect();
          }
        }).observe(document.body, { subtree: true, childList: true, attributes: true });
      });
      const sent = page.waitForRequest((r) => (r.postData() ?? "").includes("method=folder"));
      await page.evaluate(() => (location.hash = "#/big/many"));
      const request = await sent;
      await page.waitForFunction(() => (window as unknown as { firstRowAt?: number }).firstRowAt !== undefined);
      const firstRowAt = await page.evaluate(() => (window as unknown as { firstRowAt: number }).firstRowAt);
      await request.response();
      firstRows.push(firstRowAt - request.timing().startTime);
      await expect(page.locator("#folder-count")).toHaveText("100,000 entries");

      // Scrolling: wheel steps, then jumps across the whole folder.
      await page.evaluate(() => ((window as unknown as { longTasks: number[] }).longTasks = []));
      await page.locator("#rows-viewport").hover();
      for (let i = 0; i < 60; i++) {
        await page.mouse.wheel(0, 800);
        await page.waitForTimeout(16);
      }
      for (const fraction of [0.25, 0.5, 0.75, 1, 0.1]) {
        await page.evaluate((f) => {
          const v = document.getElementById("rows-viewport")!;
          v.scrollTop = f * v.scrollHeight;
        }, fraction);
        await page.waitForTimeout(300);
      }
      await page.waitForTimeout(500);
      const tasks = await page.evaluate(() => (window as unknown as { longTasks: number[] }).longTasks);
      longest.push(tasks.length ? Math.max(...tasks) : 0);
      await page.context().close();
      await host.stop();
    }
  } finally {
    await host.stop();
    host.cleanUp();
  }
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const line = (name: string, xs: number[]) =>
    `${name}: median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)} (${xs.map((x) => x.toFixed(1)).join(", ")})`;
  console.log(line("first rows after the request", firstRows));
  console.log(line("longest task while scrolling (0: none over 50 ms)", longest));
  expect(median(firstRows)).toBeLessThan(300);
  expect(Math.max(...longest)).toBeLessThanOrEqual(50);
});
