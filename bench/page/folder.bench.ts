// How fast the first rows of a 100,000-entry folder appear after the folder
// request is sent, unfiltered and with a filter that matches 1% of it, and
// the longest task of the main thread while scrolling through it (wheel
// steps and jumps). Five runs; prints median and spread.
import * as fs from "node:fs";
import { expect, Page, test } from "@playwright/test";
import { Host } from "../../tests/www/host";
import { median, spreadLine as line } from "./spread";

const ENTRIES = 100_000;
const RUNS = 5;
// "99.txt" ends one name in a hundred (file000099.txt, file000199.txt, ...).
const FILTER = "99.txt";

// Sets the page's address to hash and times, in the page, from the start of
// the folder request it sends to the first row whose name matches selector.
async function firstRowsAfter(page: Page, hash: string, selector: string, requestHolds: string): Promise<number> {
  await page.evaluate((sel) => {
    const w = window as unknown as { firstRowAt?: number };
    w.firstRowAt = undefined;
    new MutationObserver((_, observer) => {
      if (document.querySelector(sel)) {
        w.firstRowAt = performance.timeOrigin + performance.now();
        observer.disconnect();
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  }, selector);
  const sent = page.waitForRequest((r) => (r.postData() ?? "").includes(requestHolds));
  await page.evaluate((h) => (location.hash = h), hash);
  const request = await sent;
  await page.waitForFunction(() => (window as unknown as { firstRowAt?: number }).firstRowAt !== undefined);
  const firstRowAt = await page.evaluate(() => (window as unknown as { firstRowAt: number }).firstRowAt);
  await request.response();
  return firstRowAt - request.timing().startTime;
}

test("first rows and scrolling of a 100,000-entry folder", async ({ browser }) => {
  test.skip(process.getuid?.() !== 0, "starts the host as root in single-user mode");
  const host = new Host({ mode: "single-user", shares: { big: "" } });
  const dir = host.sharePath("big") + "/many";
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < ENTRIES; i++) fs.writeFileSync(dir + "/file" + String(i).padStart(6, "0") + ".txt", "");
  const firstRows: number[] = [];
  const filteredRows: number[] = [];
  const longest: number[] = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      await host.start();
      const page = await (await browser.newContext()).newPage();
      await page.goto(host.url + host.loginPath);
      await page.getByTestId("address-login").click();
      await expect(page.getByRole("link", { name: "big" })).toBeVisible();
      await page.evaluate(() => {
        const w = window as unknown as { longTasks: number[] };
        w.longTasks = [];
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) w.longTasks.push(e.duration);
        }).observe({ type: "longtask" });
      });
      // The first row with a name; then the same folder filtered, whose
      // first rows are the only ones ending in "99.txt" near the top.
      firstRows.push(await firstRowsAfter(page, "#/big/many", '#rows-viewport .row[data-name^="file"]', "method=folder"));
      await expect(page.locator("#folder-count")).toHaveText("100,000 entries");
      filteredRows.push(
        await firstRowsAfter(page, "#/big/many?filter=" + FILTER, `#rows-viewport .row[data-name$="${FILTER}"]`, "filter=" + FILTER),
      );
      await expect(page.locator("#folder-count")).toHaveText("1,000 entries of 100,000 match");
      await page.evaluate(() => (location.hash = "#/big/many"));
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
  console.log(line("first rows after the request", firstRows));
  console.log(line(`first rows, filtered to 1% ("${FILTER}")`, filteredRows));
  console.log(line("longest task while scrolling (0: none over 50 ms)", longest));
  expect(median(firstRows)).toBeLessThan(300);
  expect(median(filteredRows)).toBeLessThan(300);
  expect(Math.max(...longest)).toBeLessThanOrEqual(50);
});
