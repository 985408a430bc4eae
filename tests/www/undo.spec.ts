// Undo: a recursive mode and owner change made through the dialog and put
// back from the job panel, every entry as `stat` saw it before; an entry
// chmod'ed between a change and its undo, counted in the preview, left as
// it is and listed; Recent changes with both changes undone; a keyboard-only
// pass through the view and the confirmation that undoes an undo; the scan
// and a screenshot of the view.
import * as fs from "node:fs";
import * as path from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { Page } from "@playwright/test";
import {
  account, admin, alice, bob, expect, folderAddress, Host, loginWithPassword, make, oneHostForAllTests, shotDir,
  stat, test,
} from "./host";

let host: Host;

test.describe.configure({ mode: "serial" });

oneHostForAllTests(() => (host = new Host({ mode: "system", shares: { docs: "rw = @tarn_t_admins" } })));

// A small tree of alice's with different modes, set-group-id folder included.
function makeTree(root: string): void {
  const a = account(alice);
  make(root, "folder", 0o755, a);
  make(root + "/a.txt", "file", 0o644, a, "a");
  make(root + "/b.txt", "file", 0o600, a, "b");
  make(root + "/run.sh", "file", 0o755, a, "#!/bin/sh\n");
  make(root + "/shared", "folder", 0o2775, a);
  make(root + "/shared/c.txt", "file", 0o664, a, "c");
  make(root + "/private", "folder", 0o700, a);
  make(root + "/private/d.txt", "file", 0o400, a, "d");
}

type Snapshot = Map<string, ReturnType<typeof stat>>;

// Every entry below root (root too) with what `stat` says of it.
function snapshot(root: string): Snapshot {
  const out: Snapshot = new Map();
  const walk = (p: string) => {
    out.set(path.relative(root, p) || ".", stat(p));
    if (fs.lstatSync(p).isDirectory()) for (const n of fs.readdirSync(p).sort()) walk(path.join(p, n));
  };
  walk(root);
  return out;
}

async function openRecursive(page: Page, name: string, octal: string): Promise<void> {
  await page.goto(folderAddress(host, "/docs"));
  await page.locator(`[role=row][data-name="${name}"]`).click();
  await page.getByTestId("open-properties").click();
  await page.getByTestId("perm-octal").fill(octal);
}

async function confirmRecursive(page: Page): Promise<void> {
  await page.getByTestId("recur-open").click();
  await expect(page.getByTestId("recur-preview")).toHaveText(/will change/, { timeout: 30_000 });
  await page.getByTestId("recur-confirm").click();
}

const summaryOf = (page: Page) => page.getByTestId("job").first().getByTestId("job-summary");

test("a recursive mode and owner change through the dialog, undone from the job panel: every entry back as it was", async ({ page }) => {
  const root = host.sharePath("docs") + "/tree";
  makeTree(root);
  const before = snapshot(root);
  const b = account(bob);
  await loginWithPassword(page, host, admin);
  await openRecursive(page, "tree", "0750");
  await page.getByTestId("owner-picker").fill("bob");
  await page.getByRole("option", { name: new RegExp(`${bob} \\(${b.uid}\\)`) }).click();
  await confirmRecursive(page);
  await expect(summaryOf(page)).toHaveText("8 changed", { timeout: 30_000 });
  for (const [rel, was] of snapshot(root)) expect({ rel, ...stat(path.join(root, rel)) }).toEqual({ rel, mode: "0750", uid: b.uid, gid: was.gid });

  const job = page.getByTestId("job").first();
  await job.getByTestId("job-undo").click();
  const dialog = page.getByTestId("undo-dialog");
  await expect(dialog).toBeVisible();
  await expect(page.getByTestId("undo-preview")).toHaveText("8 entries will be put back.");
  expect(snapshot(root).get("a.txt")!.mode).toBe("0750"); // the preview wrote nothing
  await page.getByTestId("undo-confirm").click();
  await expect(dialog).toBeHidden();
  const undo = page.getByTestId("job").first();
  await expect(undo.locator("strong")).toHaveText(/^Undo of Permissions 0750 and owner on tree and everything inside$/);
  await expect(undo.getByTestId("job-summary")).toHaveText("8 restored · 0 left as changed since · 0 failed", { timeout: 30_000 });
  expect(snapshot(root)).toEqual(before);
  // The change's own summary now says it was undone, with no second Undo.
  const change = page.getByTestId("job").nth(1);
  await expect(change.getByTestId("job-undone")).toHaveText("Undone.");
  await expect(change.getByTestId("job-undo")).toHaveCount(0);
  // The folder is listed again with the tree as it was.
  await expect(page.locator('[role=row][data-name="tree"] .c-mode')).toHaveText("rwxr-xr-x0755");
});

test("an entry chmod'ed between change and undo: the preview counts it, the undo leaves it as it is and lists it", async ({ page }) => {
  const root = host.sharePath("docs") + "/tree2";
  makeTree(root);
  const before = snapshot(root);
  await loginWithPassword(page, host, admin);
  await openRecursive(page, "tree2", "0700");
  await confirmRecursive(page);
  // private is 0700 already; the seven others change.
  await expect(summaryOf(page)).toHaveText("7 changed · 1 already right", { timeout: 30_000 });
  fs.chmodSync(root + "/a.txt", 0o640); // someone else, meanwhile
  const afterChange = snapshot(root);

  await page.getByTestId("nav-changes").click();
  await expect(page).toHaveURL(/#changes$/);
  const rows = page.getByTestId("change");
  await expect(rows).toHaveCount(3); // this change, the first and its undo
  const first = rows.nth(0);
  await expect(first.getByTestId("change-asked")).toHaveText("mode 0700 on everything inside");
  await expect(first.getByTestId("change-what")).toHaveText("/docs/tree2");
  await expect(first.getByTestId("change-entries")).toHaveText("7");
  await expect(first.getByTestId("change-state")).toHaveText("Kept");
  await first.getByTestId("change-undo").click();
  await expect(page.getByTestId("undo-preview")).toHaveText("6 entries will be put back; 1 changed since will be left as they are.");
  await expect(page.getByTestId("undo-skipped").locator("li")).toHaveText(["/docs/tree2/a.txt — changed since"]);
  await page.getByTestId("undo-confirm").click();
  const undo = page.getByTestId("job").first();
  await expect(undo.getByTestId("job-summary")).toHaveText("6 restored · 1 left as changed since · 0 failed", { timeout: 30_000 });
  await expect(undo.getByTestId("job-skipped").locator("li")).toHaveText(["/docs/tree2/a.txt — changed since"]);
  const now = snapshot(root);
  for (const [rel, was] of before) {
    expect({ rel, ...now.get(rel)! }).toEqual({ rel, ...(rel === "a.txt" ? afterChange.get(rel)! : was) });
  }
  expect(now.get("a.txt")!.mode).toBe("0640");

  // Both changes are listed, newest first, each undone, with their undos.
  await expect(rows).toHaveCount(4);
  await expect(rows.getByTestId("change-asked")).toHaveText([
    "undo of “mode 0700 on everything inside”",
    "mode 0700 on everything inside",
    `undo of “mode 0750 on everything inside, owner ${bob} on everything inside”`,
    `mode 0750 on everything inside, owner ${bob} on everything inside`,
  ]);
  await expect(rows.nth(1)).toHaveAttribute("data-undone", "true");
  await expect(rows.nth(3)).toHaveAttribute("data-undone", "true");
  await expect(rows.nth(3).getByTestId("change-state")).toHaveText(/^Undone /);
  await expect(rows.nth(3).getByTestId("change-undo")).toHaveCount(0);
  await expect(rows.nth(3).getByTestId("change-what")).toHaveText("/docs/tree");
  await expect(rows.nth(3).getByTestId("change-entries")).toHaveText("8");
  // Relative time, the exact one on hover.
  await expect(rows.nth(3).locator("time")).toHaveText(/ago$|^now$/);
  await expect(rows.nth(3).locator("time")).toHaveAttribute("title", /\d{4}/);
});

// Tab until the element matching `selector` has the focus.
async function tabTo(page: Page, selector: string, key = "Tab"): Promise<void> {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press(key);
  }
  throw new Error("the keyboard never reached " + selector);
}

test("keyboard only: Recent changes, the confirmation, Escape, and an undo of an undo; the view passes the scan", async ({ page }) => {
  const root = host.sharePath("docs") + "/tree2";
  const before = snapshot(root);
  await loginWithPassword(page, host, admin);
  await page.goto(folderAddress(host, "/docs"));
  await expect(page.locator(`[role=row][data-name="tree2"]`)).toBeVisible();
  await page.locator("body").focus();
  await tabTo(page, "[data-testid=nav-changes]");
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/#changes$/);
  const rows = page.getByTestId("change");
  await expect(rows).toHaveCount(4);

  // Escape leaves the confirmation and gives the focus back.
  await tabTo(page, "[data-testid=change-undo]");
  const newest = await page.evaluate(() => document.activeElement!.closest("tr")!.dataset.taskid);
  expect(newest).toBe(await rows.nth(0).getAttribute("data-taskid"));
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("undo-dialog")).toBeVisible();
  await expect(page.getByTestId("undo-back")).toBeFocused();
  await expect(page.getByTestId("undo-preview")).toHaveText("6 entries will be put back.");
  await page.keyboard.press("Escape");
  await expect(page.getByTestId("undo-dialog")).toBeHidden();
  await expect(rows.nth(0).getByTestId("change-undo")).toBeFocused();
  expect(snapshot(root)).toEqual(before);

  // Closed and opened again at once, before the close event of the first
  // closing comes (it is dispatched a moment later): the new preview still
  // shows and the focus stays in the dialog.
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("undo-preview")).toHaveText("6 entries will be put back.");
  await page.evaluate(() => {
    (document.getElementById("undo") as HTMLDialogElement).close();
    document.querySelector<HTMLButtonElement>("[data-testid=change-undo]")!.click();
  });
  await expect(page.getByTestId("undo-preview")).toHaveText("6 entries will be put back.");
  await expect(page.getByTestId("undo-back")).toBeFocused();
  await page.keyboard.press("Escape");
  await expect(rows.nth(0).getByTestId("change-undo")).toBeFocused();

  // The newest row is the undo of tree2's change: undoing it changes again
  // what it put back, and a.txt (left alone by it) stays as it is.
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("undo-preview")).toHaveText("6 entries will be put back.");
  await page.keyboard.press("Shift+Tab");
  await expect(page.getByTestId("undo-confirm")).toBeFocused();
  await page.keyboard.press("Enter");
  const undo = page.getByTestId("job").first();
  await expect(undo.getByTestId("job-summary")).toHaveText("6 restored · 0 left as changed since · 0 failed", { timeout: 30_000 });
  const now = snapshot(root);
  for (const [rel, was] of before) {
    const want = rel === "a.txt" || rel === "private" ? was.mode : "0700";
    expect({ rel, ...now.get(rel)! }).toEqual({ rel, ...was, mode: want });
  }
  await expect(rows).toHaveCount(5);
  await expect(rows.nth(1)).toHaveAttribute("data-undone", "true");
  await expect(rows.nth(0).getByTestId("change-asked")).toHaveText("undo of “undo of “mode 0700 on everything inside””");

  const results = await new AxeBuilder({ page }).analyze();
  const bad = results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  expect(bad).toEqual([]);
  await page.getByTestId("job-dismiss").first().focus();
  await page.screenshot({ path: `${shotDir}/changes-light.png`, fullPage: true });

  await rows.nth(0).getByTestId("change-undo").focus();
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("undo-preview")).toHaveText("6 entries will be put back.");
  const inDialog = await new AxeBuilder({ page }).include("#undo").analyze();
  expect(inDialog.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id)).toEqual([]);
  await page.keyboard.press("Escape");
});

test("Recent changes on a phone and in the dark theme: a block per change, nothing to scroll sideways; both pass the scan", async ({ page }) => {
  await loginWithPassword(page, host, admin);
  await page.goto(host.url + "/#changes");
  const rows = page.getByTestId("change");
  await expect(rows).toHaveCount(5);

  await page.setViewportSize({ width: 390, height: 844 });
  const wide = await page.evaluate(() => {
    const scroller = document.querySelector<HTMLElement>(".table-scroll")!;
    return { scroll: scroller.scrollWidth, client: scroller.clientWidth, page: document.documentElement.scrollWidth };
  });
  expect(wide.scroll).toBeLessThanOrEqual(wide.client);
  expect(wide.page).toBeLessThanOrEqual(390);
  // Each cell after its column's name; the rows are still rows of a table.
  const when = rows.nth(0).getByTestId("change-when");
  expect(await when.evaluate((td) => getComputedStyle(td, "::before").content)).toBe('"When: "');
  await expect(page.getByRole("table", { name: "Recent changes" }).getByRole("row")).toHaveCount(6);
  const onPhone = await new AxeBuilder({ page }).analyze();
  expect(onPhone.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id)).toEqual([]);
  await page.screenshot({ path: `${shotDir}/changes-phone.png`, fullPage: true });

  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByTestId("theme").selectOption("dark");
  const inDark = await new AxeBuilder({ page }).analyze();
  expect(inDark.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id)).toEqual([]);
  await page.screenshot({ path: `${shotDir}/changes-dark.png`, fullPage: true });
  await page.getByTestId("theme").selectOption("light");
});
