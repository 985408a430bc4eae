// Changing what folders enclose: the separate action with its preview (on a
// host that has one), the job panel's bar moving on a 10,000-entry tree,
// Cancel halfway with the disk holding exactly the old and the new modes,
// an immutable file in the error list with "Retry failed", and a link out of
// the share left alone.
import * as fs from "node:fs";
import * as path from "node:path";
import { execFileSync } from "node:child_process";
import { Page } from "@playwright/test";
import {
  account, alice, CpuGroup, expect, folderAddress, Guard, Host, isRoot, loginWithPassword, make, setPasswords,
  skipUnlessReady, stat, test,
} from "./host";

let host: Host;
let cpu: CpuGroup | null = null;

test.beforeAll(async () => {
  if (!isRoot()) return;
  setPasswords();
  cpu = CpuGroup.make("tarn-page-test-" + process.pid);
  host = new Host({ mode: "system", shares: { docs: "rw = tarn_t_alice" }, cpuGroup: cpu ?? undefined });
  await host.start();
});
test.afterAll(async () => {
  await host?.stop();
  host?.cleanUp();
  cpu?.remove();
});
test.beforeEach(() => skipUnlessReady());

// A host without TARN.Ondel.Preview answers the page's preview request with
// 9001 (HTTP 404), and the page says it cannot preview.
function allowMissingPreview(guard: Guard): void {
  guard.allow({ url: /\/webapi\/entry$/, status: 404 });
}

async function startRecursive(page: Page, folder: string, name: string, octal: string): Promise<string> {
  await page.goto(folderAddress(host, folder));
  await page.getByRole("row", { name: new RegExp("^\\S*\\s*" + name) }).click();
  await page.getByTestId("open-properties").click();
  await page.getByTestId("perm-octal").fill(octal);
  await page.getByTestId("recur-open").click();
  const preview = page.getByTestId("recur-preview");
  await expect(preview).not.toHaveText(/^$|Counting/, { timeout: 30_000 });
  return (await preview.textContent()) ?? "";
}

function countModes(root: string): Map<string, number> {
  const counts = new Map<string, number>();
  const walk = (p: string) => {
    const mode = stat(p).mode;
    counts.set(mode, (counts.get(mode) ?? 0) + 1);
    if (fs.lstatSync(p).isDirectory()) for (const n of fs.readdirSync(p)) walk(path.join(p, n));
  };
  walk(root);
  return counts;
}

test("a 10,000-entry tree: preview, the bar moving, Cancel halfway, and the disk holding old and new modes only", async ({ page, guard }) => {
  test.skip(!cpu, "needs a CPU cgroup to slow the change down enough to cancel it halfway");
  allowMissingPreview(guard);
  const a = account(alice);
  const tree = host.sharePath("docs") + "/tree";
  make(tree, "folder", 0o755, a);
  for (let d = 0; d < 100; d++) {
    const dir = tree + "/d" + String(d).padStart(3, "0");
    make(dir, "folder", 0o755, a);
    for (let f = 0; f < 100; f++) make(dir + "/f" + String(f).padStart(3, "0"), "file", 0o644, a);
  }
  await loginWithPassword(page, host, alice);
  const preview = await startRecursive(page, "/docs", "tree", "0700");
  if (/cannot preview/.test(preview)) {
    expect(preview).toBe("This host cannot preview a change: it will change every entry inside the selected folders.");
  } else {
    expect(preview).toMatch(/^10,101 entries will change \(10,000 files, 101 folders\)/);
  }
  expect(countModes(tree).get("0644")).toBe(10_000); // the preview wrote nothing

  // Every "status" the page sends, by task and time.
  const asked = new Map<string, number[]>();
  page.on("request", (r) => {
    const body = r.postData() ?? "";
    const id = /method=status&taskid=([0-9a-f]+)/.exec(body)?.[1];
    if (id) asked.set(id, [...(asked.get(id) ?? []), Date.now()]);
  });
  cpu!.limit(2);
  try {
    await page.getByTestId("recur-confirm").click();
    const job = page.getByTestId("job").first();
    const where = job.getByTestId("job-path");
    await expect(where).toHaveText(/Now at .*\/tree\//, { timeout: 30_000 });
    // The panel survives a reload: the change is followed again.
    await page.reload();
    await expect(where).toHaveText(/Now at .*\/tree\//, { timeout: 30_000 });
    const first = await where.textContent();
    await expect(where).not.toHaveText(first!, { timeout: 30_000 });
    await expect(job.getByTestId("job-bar")).toBeVisible();
    await job.getByTestId("job-cancel").click();
    await expect(job.getByTestId("job-summary")).toHaveText(/^Cancelled/, { timeout: 30_000 });
  } finally {
    cpu!.limit(null);
  }
  const summary = (await page.getByTestId("job-summary").first().textContent()) ?? "";
  const counts = countModes(tree);
  const changed = counts.get("0700") ?? 0;
  const files = counts.get("0644") ?? 0;
  const folders = counts.get("0755") ?? 0;
  expect(changed + files + folders).toBe(10_101); // nothing but the old and the new modes
  expect(changed).toBeGreaterThan(0);
  expect(files).toBeGreaterThan(0); // stopped before the end
  for (const times of asked.values()) {
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(950);
  }
  expect([...asked.values()].flat().length).toBeGreaterThan(1);
  const reported = /after ([\d,]+) entr/.exec(summary);
  if (reported) expect(Number(reported[1].replace(/,/g, ""))).toBeLessThanOrEqual(changed);
});

test("an immutable file is listed with its reason; a link out of the share stays untouched", async ({ page, guard }) => {
  allowMissingPreview(guard);
  const a = account(alice);
  const dir = host.sharePath("docs") + "/locked";
  make(dir, "folder", 0o755, a);
  make(dir + "/open.txt", "file", 0o644, a);
  make(dir + "/stuck.txt", "file", 0o644, a);
  const outside = host.root + "/outside.txt";
  make(outside, "file", 0o644, a);
  fs.symlinkSync(outside, dir + "/out");
  execFileSync("chattr", ["+i", dir + "/stuck.txt"]);
  try {
    await loginWithPassword(page, host, alice);
    await startRecursive(page, "/docs", "locked", "0700");
    await page.getByTestId("recur-confirm").click();
    const job = page.getByTestId("job").first();
    await expect(job.getByTestId("job-summary")).toBeVisible({ timeout: 30_000 });
    expect(stat(dir + "/open.txt").mode).toBe("0700");
    expect(stat(dir + "/stuck.txt").mode).toBe("0644");
    expect(stat(outside).mode).toBe("0644"); // the link was not followed
    expect(fs.lstatSync(dir + "/out").isSymbolicLink()).toBe(true);
    const failures = job.getByTestId("job-failures");
    await expect(failures).toContainText("Permission denied.");
    if ((await job.getByTestId("job-retry").count()) === 0) {
      test.info().annotations.push({ type: "note", description: "this host reports no failed paths: no Retry failed" });
      return;
    }
    await expect(failures).toContainText(dir + "/stuck.txt");
    execFileSync("chattr", ["-i", dir + "/stuck.txt"]);
    await job.getByTestId("job-retry").click();
    await expect(page.getByTestId("job").first().getByTestId("job-summary")).toBeVisible({ timeout: 30_000 });
    expect(stat(dir + "/stuck.txt").mode).toBe("0700");
  } finally {
    execFileSync("chattr", ["-i", dir + "/stuck.txt"]);
  }
});
