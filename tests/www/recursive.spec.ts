// Changing what folders enclose: the separate action with its preview
// (counts checked against the disk), files and folders apart, the job
// panel's bar moving on a 10,000-entry tree, Cancel halfway with the disk
// holding exactly the old and the new modes, an immutable file in the error
// list with "Retry failed", a link out of the share left alone, and a file
// with other hard links that an administrator's change leaves, in words,
// and another owner's folder the user cannot open: skipped as theirs, with
// no "Retry failed" for it.
import * as fs from "node:fs";
import * as path from "node:path";
import { execFileSync } from "node:child_process";
import { Page } from "@playwright/test";
import {
  account, admin, alice, bob, CpuGroup, expect, folderAddress, Host, isRoot, loginWithPassword, make, setPasswords,
  skipUnlessReady, stat, test, WALK_WORKERS,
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

interface Options {
  folderMode?: string;
  execOnly?: boolean;
}

// Opens the dialog of one folder, types the mode, opens the action of what
// it encloses with its options, and waits for the preview's counts.
async function startRecursive(page: Page, folder: string, name: string, octal: string, options: Options = {}): Promise<string> {
  await page.goto(folderAddress(host, folder));
  await page.locator(`[role=row][data-name="${name}"]`).click();
  await page.getByTestId("open-properties").click();
  await page.getByTestId("perm-octal").fill(octal);
  await page.getByTestId("recur-open").click();
  if (options.folderMode) {
    await page.getByTestId("recur-folder-own").check();
    await page.getByTestId("recur-folder-mode").fill(options.folderMode);
  }
  if (options.execOnly) await page.getByTestId("recur-exec-only").check();
  const preview = page.getByTestId("recur-preview");
  await expect(preview).toHaveText(/will change/, { timeout: 60_000 });
  await expect(page.getByTestId("recur-confirm")).toBeEnabled();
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

// What a change of `root` to fileMode (folders: folderMode) would do, read
// from the disk as the page's preview should tell it.
function expectedPreview(root: string, fileMode: number, folderMode: number) {
  const out = { files: 0, folders: 0, unchanged: 0, links: 0, mounts: 0, hidden: 0 };
  const device = fs.lstatSync(root).dev;
  const walk = (p: string, top: boolean) => {
    const s = fs.lstatSync(p);
    if (s.isSymbolicLink()) out.links++;
    else if (s.dev !== device) out.mounts++;
    else if (!top && s.isDirectory() && path.basename(p) === ".tarn-meta") out.hidden++;
    else if (s.isDirectory()) {
      if ((s.mode & 0o7777) === folderMode) out.unchanged++;
      else out.folders++;
      for (const n of fs.readdirSync(p)) walk(path.join(p, n), false);
    } else if ((s.mode & 0o7777) === fileMode) out.unchanged++;
    else out.files++;
  };
  walk(root, true);
  return out;
}

const n = (x: number) => x.toLocaleString("en-US");

test("a 10,000-entry tree: the preview's counts match the disk, the bar moves, Cancel halfway leaves old and new modes only", async ({ page }) => {
  test.skip(!cpu, "needs a CPU cgroup to slow the change down enough to cancel it halfway");
  const a = account(alice);
  const tree = host.sharePath("docs") + "/tree";
  make(tree, "folder", 0o755, a);
  for (let d = 0; d < 100; d++) {
    const dir = tree + "/d" + String(d).padStart(3, "0");
    make(dir, "folder", d < 2 ? 0o750 : 0o755, a);
    for (let f = 0; f < 100; f++) make(dir + "/f" + String(f).padStart(3, "0"), "file", d === 5 && f < 37 ? 0o600 : 0o644, a);
  }
  // What the walk leaves alone: links, a hidden metadata folder, another mount.
  const outside = host.root + "/outside-tree.txt";
  make(outside, "file", 0o644, a);
  for (const name of ["l1", "l2", "l3"]) fs.symlinkSync(outside, tree + "/d000/" + name);
  make(tree + "/d001/.tarn-meta", "folder", 0o700, a);
  make(tree + "/d001/.tarn-meta/index", "file", 0o644, a);
  const mnt = tree + "/mnt";
  make(mnt, "folder", 0o755, a);
  let mounted = false;
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m,mode=0755", "tarn-page-test", mnt]);
    mounted = true;
    make(mnt + "/m", "file", 0o644, a);
  } catch {
    test.info().annotations.push({ type: "note", description: "no tmpfs mount here: the preview counts no other mount" });
  }
  try {
    const want = expectedPreview(tree, 0o600, 0o750);
    expect(want).toEqual({ files: 9963, folders: 99, unchanged: 39, links: 3, mounts: mounted ? 1 : 0, hidden: 1 });
    // Every "status" the page sends, by task, timed by the page itself when
    // it sends it, one record per loaded page: across the reload below the
    // old page's last poll and the new page's first are two pages' polls,
    // as close together as the reload happens to fall, not one page's.
    // (The test's own clock would see the events late on a busy machine,
    // and so closer together than they were sent.)
    await page.addInitScript(() => {
      const sent: [string, number][] = [];
      (window as unknown as { statusSent: typeof sent }).statusSent = sent;
      const send = window.fetch.bind(window);
      window.fetch = (input, init) => {
        const id = /method=status&taskid=([0-9a-f]+)/.exec(String(init?.body ?? ""))?.[1];
        if (id) sent.push([id, performance.now()]);
        return send(input, init);
      };
    });
    const pagesAsked: [string, number][][] = [];
    const statusSent = () => page.evaluate(() => (window as unknown as { statusSent: [string, number][] }).statusSent);
    await loginWithPassword(page, host, alice);
    const preview = await startRecursive(page, "/docs", "tree", "0600", { folderMode: "0750" });
    const skipped = mounted ? "3 links, 1 other mount, and 1 hidden metadata folder" : "3 links and 1 hidden metadata folder";
    expect(preview).toBe(
      `${n(want.files + want.folders)} entries will change (${n(want.files)} files, ${n(want.folders)} folders), ` +
        `${skipped} are skipped, 39 are already right.`,
    );
    expect(countModes(tree).get("0644")).toBe(9963 + 1 + (mounted ? 1 : 0)); // the preview wrote nothing

    // Every entry is counted once, those left alone too (but what the
    // hidden folder and the other mount hold, which is not entered).
    const total = 10_101 + 3 + 1 + (mounted ? 1 : 0);
    const onDisk = total + 1 + (mounted ? 1 : 0);
    // The change itself asks for the count and the folders' own mode.
    const setSent = page.waitForRequest((r) => /method=set&/.test(r.postData() ?? ""));
    // Half a percent of a processor: the change would run far longer than
    // the test takes to Cancel it (two steps of progress and a reload), so
    // the Cancel finds it running even when the machine is busy with other
    // tests (with 2% it had once ended before the Cancel under the whole
    // suite's load, and with 1% once the walk made fewer calls per file).
    cpu!.limit(0.5);
    let summary = "";
    let started = 0;
    let ended = 0;
    try {
      started = Date.now();
      await page.getByTestId("recur-confirm").click();
      const body = (await setSent).postData() ?? "";
      expect(body).toContain("count_total=true");
      expect(body).toContain("folder_mode=0750");
      expect(body).toContain("posix_mode_recur=true");
      const job = page.getByTestId("job").first();
      const bar = job.getByTestId("job-bar");
      await expect(bar).toHaveAttribute("max", String(total), { timeout: 30_000 });
      await expect(job.getByTestId("job-counts")).toHaveText(new RegExp(`^[\\d,]+ of ${n(total)} entries$`));
      await expect(job.getByTestId("job-path")).toHaveText(/^Now at \/docs\/tree\//, { timeout: 30_000 });
      // The panel survives a reload: the change is followed again.
      pagesAsked.push(await statusSent());
      await page.reload();
      await expect(bar).toHaveAttribute("max", String(total), { timeout: 30_000 });
      const value = async () => Number(await bar.evaluate((b) => (b as HTMLProgressElement).value));
      await expect.poll(value, { timeout: 30_000 }).toBeGreaterThan(0);
      const first = await value();
      await expect.poll(value, { timeout: 30_000 }).toBeGreaterThan(first);
      await expect(job.getByTestId("job-rate")).toHaveText(/^[\d,.]+ per second$/);
      await job.getByTestId("job-cancel").click();
      await expect(job.getByTestId("job-summary")).toHaveText(/^Cancelled after [\d,]+ entries\.$/, { timeout: 30_000 });
      ended = Date.now();
      summary = (await job.getByTestId("job-summary").textContent()) ?? "";
      pagesAsked.push(await statusSent());
    } finally {
      cpu!.limit(null);
    }
    const counts = countModes(tree);
    const newModes = (counts.get("0600") ?? 0) + (counts.get("0750") ?? 0);
    const oldModes = (counts.get("0644") ?? 0) + (counts.get("0755") ?? 0);
    // Nothing but the old and the new modes (and what is left alone: the
    // hidden folder's 0700, the links' 0777 as lstat sees them).
    expect(newModes + oldModes + (counts.get("0700") ?? 0) + (counts.get("0777") ?? 0)).toBe(onDisk);
    const changed = newModes - 39;
    expect(changed).toBeGreaterThan(0);
    expect(oldModes).toBeGreaterThan(1 + (mounted ? 2 : 0)); // stopped before the end
    // The count shown is the last "done" the page read, a poll (a second)
    // or less before the Cancel. The disk is ahead of it by what was changed
    // since the child last wrote "done" (every 500 entries per walk worker),
    // by what it changed until the stop reached it (a second's worth at the
    // change's own rate is more than enough), and by the journal batch (up
    // to 128 entries) each worker still makes after the stop.
    const reported = Number(/after ([\d,]+) entr/.exec(summary)![1].replace(/,/g, ""));
    expect(reported).toBeLessThanOrEqual(changed + 39 + 6);
    const perSecond = (changed * 1000) / (ended - started);
    expect(changed - reported).toBeLessThan(WALK_WORKERS * (500 + 128) + 2 * perSecond);
    // One page never asks about one change twice within a second (the
    // next "status" waits a second from the last one's sending, by the
    // page's own clock; 950 leaves room for the timer's rounding).
    for (const sent of pagesAsked) {
      const byTask = new Map<string, number[]>();
      for (const [id, at] of sent) byTask.set(id, [...(byTask.get(id) ?? []), at]);
      for (const times of byTask.values()) {
        for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(950);
      }
    }
    expect(pagesAsked.flat().length).toBeGreaterThan(1);
  } finally {
    if (mounted) execFileSync("umount", [mnt]);
  }
});

test("an immutable file is listed with its path and reason, copied, and Retry failed fixes it; a link out of the share stays untouched", async ({ page, context }) => {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.url });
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
    // Reading cannot tell an immutable file: the preview counts it as a change.
    expect(await startRecursive(page, "/docs", "locked", "0700")).toBe(
      "3 entries will change (2 files, 1 folder), 1 link is skipped.",
    );
    await page.getByTestId("recur-confirm").click();
    const job = page.getByTestId("job").first();
    await expect(job.getByTestId("job-summary")).toHaveText("2 changed · 1 skipped · 1 failed", { timeout: 30_000 });
    expect(stat(dir).mode).toBe("0700");
    expect(stat(dir + "/open.txt").mode).toBe("0700");
    expect(stat(dir + "/stuck.txt").mode).toBe("0644");
    expect(stat(outside).mode).toBe("0644"); // the link was not followed
    expect(fs.lstatSync(dir + "/out").isSymbolicLink()).toBe(true);
    const failures = job.getByTestId("job-failures");
    // In the share's terms, as every other path of the page, never the host's folder.
    await expect(failures.locator("li")).toHaveText(["/docs/locked/stuck.txt — Permission denied."]);
    await job.getByTestId("job-copy").click();
    await expect(job.getByText("Copied.")).toBeVisible();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("/docs/locked/stuck.txt\tPermission denied.");

    execFileSync("chattr", ["-i", dir + "/stuck.txt"]);
    const retrySent = page.waitForRequest((r) => /method=set&/.test(r.postData() ?? ""));
    await job.getByTestId("job-retry").click();
    const body = decodeURIComponent((await retrySent).postData() ?? "");
    expect(body).toContain(`files=["${dir}/stuck.txt"]`); // that entry only
    expect(body).toContain("count_total=");
    const retry = page.getByTestId("job").first();
    await expect(retry.locator("strong")).toHaveText("Retry of 1 failed entry");
    await expect(retry.getByTestId("job-summary")).toHaveText("1 changed", { timeout: 30_000 });
    expect(stat(dir + "/stuck.txt").mode).toBe("0700");
    expect(stat(dir + "/open.txt").mode).toBe("0700");
    expect(stat(outside).mode).toBe("0644");
  } finally {
    execFileSync("chattr", ["-i", dir + "/stuck.txt"]);
  }
});

test("a folder of another owner that alice cannot open is skipped as his, in words, and Retry failed does not offer it", async ({ page }) => {
  const a = account(alice);
  const top = host.sharePath("docs") + "/mixed";
  make(top, "folder", 0o755, a);
  make(top + "/own.txt", "file", 0o600, a);
  make(top + "/bobs", "folder", 0o700, account(bob));
  await loginWithPassword(page, host, alice);
  expect(await startRecursive(page, "/docs", "mixed", "0700")).toContain("of another owner");
  await page.getByTestId("recur-confirm").click();
  const job = page.getByTestId("job").first();
  await expect(job.getByTestId("job-summary")).toHaveText("2 changed · 1 skipped", { timeout: 30_000 });
  await expect(job.getByTestId("job-skipped").locator("li")).toHaveText([
    "/docs/mixed/bobs — tarn_t_bob's folder, which you cannot open; left as it is",
  ]);
  await expect(job.getByTestId("job-failures")).toHaveCount(0);
  await expect(job.getByTestId("job-retry")).toHaveCount(0);
  expect(stat(top + "/own.txt").mode).toBe("0700");
  expect(stat(top + "/bobs").mode).toBe("0700");
});

test("an administrator's change leaves a file with other hard links: the preview counts it, the job lists it in words, the file outside stays", async ({ page }) => {
  const a = account(alice);
  const top = host.sharePath("docs") + "/linked";
  make(top, "folder", 0o755, a);
  make(top + "/own.txt", "file", 0o600, a);
  // Root's, outside the share, on its file system: any user may link it.
  const outside = host.root + "/world.txt";
  make(outside, "file", 0o666, account("root"));
  fs.linkSync(outside, top + "/link.txt");
  await loginWithPassword(page, host, admin);
  expect(await startRecursive(page, "/docs", "linked", "0644", { folderMode: "0755" })).toBe(
    "1 entry will change (1 file, 0 folders), 1 file with other hard links is skipped, 1 is already right.",
  );
  await page.getByTestId("recur-confirm").click();
  const job = page.getByTestId("job").first();
  await expect(job.getByTestId("job-summary")).toHaveText("1 changed · 1 already right · 1 skipped", { timeout: 30_000 });
  await expect(job.getByTestId("job-skipped").locator("li")).toHaveText([
    "/docs/linked/link.txt — has other hard links; left unchanged",
  ]);
  expect(stat(top + "/own.txt").mode).toBe("0644");
  expect(stat(outside)).toEqual({ mode: "0666", uid: 0, gid: 0 });
});

test("files and folders apart: folders get their own mode, execute only where a file has it", async ({ page }) => {
  const a = account(alice);
  const top = host.sharePath("docs") + "/apart";
  make(top, "folder", 0o700, a);
  make(top + "/run.sh", "file", 0o744, a);
  make(top + "/notes.txt", "file", 0o600, a);
  make(top + "/sub", "folder", 0o700, a);
  make(top + "/sub/deep.txt", "file", 0o600, a);
  await loginWithPassword(page, host, alice);
  const preview = await startRecursive(page, "/docs", "apart", "0755", { folderMode: "0711", execOnly: true });
  expect(preview).toBe("5 entries will change (3 files, 2 folders).");
  const setSent = page.waitForRequest((r) => /method=set&/.test(r.postData() ?? ""));
  await page.getByTestId("recur-confirm").click();
  const body = (await setSent).postData() ?? "";
  expect(body).toContain("exec_only_where_present=true");
  expect(body).toContain("folder_mode=0711");
  await expect(page.getByTestId("job").first().getByTestId("job-summary")).toHaveText("5 changed", { timeout: 30_000 });
  const cases: [string, string][] = [
    ["", "0711"],
    ["/sub", "0711"],
    ["/run.sh", "0755"],
    ["/notes.txt", "0644"],
    ["/sub/deep.txt", "0644"],
  ];
  for (const [name, mode] of cases) expect(stat(top + name).mode, name || "the folder itself").toBe(mode);
  // The folder is listed again with what the change made.
  await expect(page.locator('[role=row][data-name="apart"] .c-mode')).toHaveText("rwx--x--x0711");
});

test("the preview answers for the change as it stands; folders get a mode of their own from one folder, and one that is no mode is refused", async ({ page }) => {
  const a = account(alice);
  const docs = host.sharePath("docs");
  for (const name of ["asked", "asked2"]) {
    make(docs + "/" + name, "folder", 0o755, a);
    for (const f of ["x", "y"]) make(docs + "/" + name + "/" + f, "file", 0o644, a);
  }
  await loginWithPassword(page, host, alice);
  const preview = page.getByTestId("recur-preview");
  const confirm = page.getByTestId("recur-confirm");
  expect(await startRecursive(page, "/docs", "asked", "0640")).toBe("3 entries will change (2 files, 1 folder).");
  // A mode changed after the preview is asked about anew.
  await page.getByTestId("perm-octal").fill("0644");
  await expect(preview).toHaveText("1 entry will change (0 files, 1 folder), 2 are already right.");
  await expect(confirm).toBeEnabled();
  // The folders' own mode: refused until it is one.
  await page.getByTestId("recur-folder-own").check();
  await page.getByTestId("recur-folder-mode").fill("07");
  await expect(preview).toHaveText("Folder permissions: three or four octal digits (0 to 7), such as 0755.");
  await expect(confirm).toBeDisabled();
  await expect(page.getByTestId("recur-folder-mode")).toHaveAttribute("aria-invalid", "true");
  await page.getByTestId("recur-folder-mode").fill("0750");
  await expect(preview).toHaveText("1 entry will change (0 files, 1 folder), 2 are already right.");
  await expect(confirm).toBeEnabled();
  await page.keyboard.press("Escape");

  // Two folders: the host gives a folder mode of their own to one item only,
  // so the choice is not offered (their folders would get the files' mode).
  await page.locator('[role=row][data-name="asked2"]').click({ modifiers: ["Control"] });
  await page.getByTestId("open-properties").click();
  await page.getByTestId("recur-open").click();
  await expect(page.getByTestId("recur-folder-own")).toBeDisabled();
  await expect(page.getByTestId("recur-folder-one")).toBeVisible();
  expect(stat(docs + "/asked").mode).toBe("0755"); // nothing was applied
});
