// A page load as a browser makes it over the host's connections: login
// through the one-time address until the shares are listed, a folder of 500
// entries until its rows are counted, and the Properties of one file until
// its three queries (size on disk, modification time, owner) have answered.
// Five runs, each in a fresh browser context against a host started anew;
// prints each step's median and spread, and the whole.
import * as fs from "node:fs";
import { performance } from "node:perf_hooks";
import { expect, test } from "@playwright/test";
import { Host } from "../../tests/www/host";
import { spreadLine } from "./spread";

const ENTRIES = 500;
const RUNS = 5;
const LOADING = "Loading…";

test("login, a folder of 500 entries and the Properties of one file", async ({ browser }) => {
  test.skip(process.getuid?.() !== 0, "starts the host as root in single-user mode");
  const host = new Host({ mode: "single-user", shares: { docs: "" } });
  const dir = host.sharePath("docs") + "/five";
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < ENTRIES; i++) fs.writeFileSync(dir + "/file" + String(i).padStart(4, "0") + ".txt", "x");
  const steps: Record<string, number[]> = { login: [], folder: [], properties: [], whole: [] };
  try {
    for (let run = 0; run < RUNS; run++) {
      await host.start();
      // A browser does not come the moment the host starts: its processes
      // forked ahead are in place by then.
      await new Promise((resolve) => setTimeout(resolve, 500));
      const page = await (await browser.newContext()).newPage();
      const start = performance.now();
      await page.goto(host.url + host.loginPath);
      await page.getByTestId("address-login").click();
      await expect(page.getByRole("link", { name: "docs" })).toBeVisible();
      const loggedIn = performance.now();
      await page.evaluate(() => (location.hash = "#/docs/five"));
      await expect(page.locator("#folder-count")).toHaveText(ENTRIES + " entries");
      const listed = performance.now();
      await page.getByRole("row", { name: /file0007\.txt/ }).click();
      await page.getByTestId("open-properties").click();
      for (const fact of ["fact-disk", "fact-mtime", "fact-acl-owner"]) {
        await expect(page.getByTestId(fact)).not.toHaveText(LOADING);
      }
      const shown = performance.now();
      steps.login.push(loggedIn - start);
      steps.folder.push(listed - loggedIn);
      steps.properties.push(shown - listed);
      steps.whole.push(shown - start);
      await page.context().close();
      await host.stop();
    }
  } finally {
    await host.stop();
    host.cleanUp();
  }
  for (const [name, xs] of Object.entries(steps)) console.log(spreadLine(name, xs));
});
