// How fast the Properties dialog shows a folder's ACL on a share managed by
// access control lists: from the click on "Properties…" to the editor's
// table of entries drawn, for a folder with 32 named users and the same as
// its default ACL. Beside it, in the same opening, the dialog's own
// modification-time fact (a property query of its own) as the reference.
// Seven openings; prints median and spread.
import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import { expect, test } from "@playwright/test";
import { Host } from "../../tests/www/host";

const RUNS = 7;
const NAMED = 32;

test("the dialog opens a folder's ACL", async ({ browser }) => {
  test.skip(process.getuid?.() !== 0, "starts the host as root in single-user mode");
  const host = new Host({ mode: "single-user", shares: { managed: "acl = yes" } });
  const dir = host.sharePath("managed") + "/team";
  fs.mkdirSync(dir, { recursive: true });
  const entries: string[] = [];
  // Ids no account has: the ACL stores ids, and names are not needed.
  for (let i = 0; i < NAMED; i++) entries.push(`u:${40000 + i}:rwx`, `d:u:${40000 + i}:rwx`);
  execFileSync("setfacl", ["-m", entries.join(","), dir]);
  const acl: number[] = [];
  const mtime: number[] = [];
  try {
    await host.start();
    const page = await (await browser.newContext()).newPage();
    await page.goto(host.url + host.loginPath);
    await page.getByTestId("address-login").click();
    await expect(page.getByRole("link", { name: "managed" })).toBeVisible();
    for (let run = 0; run < RUNS; run++) {
      await page.evaluate(() => (location.hash = "#/managed"));
      await page.getByRole("row", { name: /team/ }).click();
      await page.evaluate((named) => {
        const w = window as unknown as { clickAt?: number; aclAt?: number; mtimeAt?: number };
        w.clickAt = w.aclAt = w.mtimeAt = undefined;
        document.getElementById("open-properties")!.addEventListener("click", () => (w.clickAt = performance.now()), {
          capture: true,
          once: true,
        });
        // What the dialog showed the last time counts only once this opening
        // has put "Loading…" in its place.
        let aclLoading = false;
        let mtimeLoading = false;
        const observer = new MutationObserver(() => {
          if (w.clickAt === undefined) return;
          const now = performance.now();
          const status = document.querySelector("[data-testid=acl-status]")?.textContent;
          const fact = document.querySelector("[data-testid=fact-mtime]")?.textContent;
          aclLoading ||= status === "Loading…";
          mtimeLoading ||= fact === "Loading…";
          const rows = document.querySelectorAll('[data-testid=acl-editor] > div:not([hidden]) [data-testid=acl-access] tbody tr');
          if (w.aclAt === undefined && aclLoading && status !== "Loading…" && rows.length >= 3 + named) w.aclAt = now;
          if (w.mtimeAt === undefined && mtimeLoading && fact !== "Loading…") w.mtimeAt = now;
          if (w.aclAt !== undefined && w.mtimeAt !== undefined) observer.disconnect();
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      }, NAMED);
      await page.getByTestId("open-properties").click();
      await page.waitForFunction(() => {
        const w = window as unknown as { aclAt?: number; mtimeAt?: number };
        return w.aclAt !== undefined && w.mtimeAt !== undefined;
      });
      const times = await page.evaluate(() => {
        const w = window as unknown as { clickAt: number; aclAt: number; mtimeAt: number };
        return [w.aclAt - w.clickAt, w.mtimeAt - w.clickAt];
      });
      acl.push(times[0]);
      mtime.push(times[1]);
      await page.getByTestId("props-close").click();
    }
  } finally {
    await host.stop();
    host.cleanUp();
  }
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const line = (name: string, xs: number[]) =>
    `${name}: median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)} (${xs.map((x) => x.toFixed(1)).join(", ")})`;
  console.log(line(`click to the ACL's table (${NAMED} named users, and defaults)`, acl));
  console.log(line("click to the modification time (reference)", mtime));
  expect(median(acl)).toBeLessThan(100);
});
