// The page in German and in Arabic: the language taken from the browser or
// from the chooser beside the theme (kept over a reload), plural forms,
// numbers and dates of the locale, and Arabic mirrored right to left (the
// folder's columns, the breadcrumbs, the background changes' buttons).
// Each language's folder view and dialog pass the axe-core scan and are
// photographed into build/page-screenshots/.
import * as fs from "node:fs";
import { Locator, Page } from "@playwright/test";
import {
  account, alice, expect, folderAddress, Host, make, oneHostForAllTests, password, scan, shotDir, stat, test,
} from "./host";

let host: Host;
let base = "";
const modified = new Date("2023-05-06T07:08:09Z");

oneHostForAllTests(() => {
  host = new Host({ mode: "system", shares: { docs: "rw = tarn_t_alice" } });
  const a = account(alice);
  base = host.sharePath("docs") + "/Berichte";
  make(base + "/2024", "folder", 0o2775, a);
  make(base + "/summary.pdf", "file", 0o640, a, "x".repeat(48_000));
  make(base + "/notes.txt", "file", 0o644, a, "notes");
  make(base + "/run.sh", "file", 0o755, a, "#!/bin/sh\n");
  for (const name of ["summary.pdf", "notes.txt", "run.sh"]) fs.utimesSync(base + "/" + name, modified, modified);
  return host;
});

// The login by the fields' places, not their (translated) names.
async function logIn(page: Page): Promise<void> {
  await page.locator("#account").fill(alice);
  await page.locator("#passwd").fill(password);
  await page.getByTestId("login-submit").click();
  await expect(page.locator("#session-account")).toContainText(alice);
  await expect(page.locator("#shares-view")).toBeVisible();
}

async function x(locator: Locator): Promise<number> {
  const box = await locator.boundingBox();
  expect(box).not.toBeNull();
  return box!.x;
}

const row = (page: Page, name: string) => page.locator(`[role=row][data-name="${name}"]`);

// Opens the folder, selects notes.txt, photographs the folder, opens the
// dialog, scans and photographs it, then sets 0600 and waits for the job.
async function folderDialogAndChange(page: Page, code: string, texts: { loading: string; changed: string }): Promise<void> {
  await page.goto(folderAddress(host, "/docs/Berichte"));
  await expect(row(page, "summary.pdf")).toBeVisible();
  await row(page, "notes.txt").click();
  await scan(page, code + " folder");
  await page.screenshot({ path: `${shotDir}/folder-${code}.png` });
  await page.getByTestId("open-properties").click();
  await expect(page.getByTestId("fact-acl-owner")).not.toHaveText(texts.loading);
  await expect(page.getByTestId("fact-disk")).not.toHaveText(texts.loading);
  await scan(page, code + " dialog");
  await page.screenshot({ path: `${shotDir}/dialog-${code}.png` });
  await page.getByTestId("perm-octal").fill("0600");
  await page.getByTestId("props-apply").click();
  await expect(page.getByTestId("job").first().getByTestId("job-summary")).toHaveText(texts.changed, { timeout: 20_000 });
  expect(stat(base + "/notes.txt").mode).toBe("0600");
  fs.chmodSync(base + "/notes.txt", 0o644);
  await page.keyboard.press("Escape");
  await scan(page, code + " panel");
  await page.screenshot({ path: `${shotDir}/panel-${code}.png`, fullPage: true });
}

test.describe("German from the browser", () => {
  test.use({ locale: "de-DE" });

  test("texts, plurals, numbers and dates in German, left to right", async ({ page }) => {
    await page.goto(host.url + "/");
    await expect(page.getByLabel("Konto")).toBeVisible();
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["de-DE", "ltr"]);
    await expect(page.getByTestId("language")).toHaveValue("auto");
    await scan(page, "de login");
    await logIn(page);
    await scan(page, "de shares");
    await page.goto(folderAddress(host, "/docs/Berichte"));
    await expect(page.getByTestId("sort-size")).toHaveText("Größe");
    await expect(row(page, "summary.pdf").locator(".c-size")).toHaveText("46,9 kB");
    await expect(row(page, "summary.pdf").locator(".c-mtime")).toHaveAttribute("title", /^Samstag, 6\. Mai 2023 um 07:08:09 (UTC|GMT)$/);
    await expect(row(page, "summary.pdf").locator(".c-mtime")).toHaveText(/^vor \d+ Jahren$/);
    await row(page, "notes.txt").click();
    await row(page, "run.sh").click({ modifiers: ["Control"] });
    await expect(page.locator("#selection-count")).toHaveText("2 ausgewählt");
    await page.getByTestId("open-properties").click();
    await expect(page.locator("#props-title")).toHaveText("Eigenschaften von 2 Einträgen");
    await page.keyboard.press("Escape");
    await folderDialogAndChange(page, "de", { loading: "Wird geladen…", changed: "1 geändert" });
    // Left to right: the job's Undo before its Dismiss, the grid's Name first.
    const job = page.getByTestId("job").first();
    expect(await x(job.getByTestId("job-undo"))).toBeLessThan(await x(job.getByTestId("job-dismiss")));
    expect(await x(page.getByTestId("sort-name"))).toBeLessThan(await x(page.getByTestId("sort-size")));
    const mode = row(page, "run.sh").locator(".c-mode");
    expect(await x(mode.locator(".perms"))).toBeLessThan(await x(mode.locator(".octal")));
  });
});

test.describe("Arabic from the browser", () => {
  test.use({ locale: "ar-EG" });

  test("texts, plurals and digits in Arabic, and the layout mirrored", async ({ page }) => {
    await page.goto(host.url + "/");
    await expect(page.getByLabel("الحساب")).toBeVisible();
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["ar-EG", "rtl"]);
    await scan(page, "ar login");
    await logIn(page);
    await scan(page, "ar shares");
    await page.goto(folderAddress(host, "/docs/Berichte"));
    await expect(page.getByTestId("sort-size")).toHaveText("الحجم");
    // Arabic-Indic digits, not Latin ones.
    await expect(row(page, "summary.pdf").locator(".c-size")).toHaveText(/^[^0-9]*[٠-٩][^0-9]*$/);
    await expect(row(page, "summary.pdf").locator(".c-mtime")).toHaveAttribute("title", /مايو/);
    // Two is a form of its own in Arabic; three to ten another.
    await row(page, "notes.txt").click();
    await row(page, "run.sh").click({ modifiers: ["Control"] });
    await expect(page.locator("#selection-count")).toHaveText("عنصران محدَّدان");
    await row(page, "summary.pdf").click({ modifiers: ["Control"] });
    await expect(page.locator("#selection-count")).toHaveText("٣ عناصر محدَّدة");
    // Right to left: Name is the rightmost column, the first crumb the
    // rightmost crumb.
    expect(await x(page.getByTestId("sort-name"))).toBeGreaterThan(await x(page.getByTestId("sort-size")));
    expect(await x(page.getByTestId("sort-size"))).toBeGreaterThan(await x(page.getByTestId("sort-mtime")));
    const crumbs = page.locator("#crumbs li");
    await expect(crumbs).toHaveCount(3);
    expect(await x(crumbs.first())).toBeGreaterThan(await x(crumbs.last()));
    await folderDialogAndChange(page, "ar", { loading: "جارٍ التحميل…", changed: "تغيّر عنصر واحد" });
    const job = page.getByTestId("job").first();
    expect(await x(job.getByTestId("job-undo"))).toBeGreaterThan(await x(job.getByTestId("job-dismiss")));
    // The letters before the octal, read from the right like the rest.
    const mode = row(page, "run.sh").locator(".c-mode");
    expect(await x(mode.locator(".perms"))).toBeGreaterThan(await x(mode.locator(".octal")));
  });
});

test.describe("Arabic on a phone", () => {
  test.use({ locale: "ar-EG", viewport: { width: 390, height: 844 } });

  test("the folder and the dialog at 390 pixels, right to left", async ({ page }) => {
    await page.goto(host.url + "/");
    await logIn(page);
    await page.goto(folderAddress(host, "/docs/Berichte"));
    await row(page, "notes.txt").click();
    await scan(page, "ar phone folder");
    await page.screenshot({ path: `${shotDir}/folder-ar-phone.png` });
    expect(await x(page.getByTestId("sort-name"))).toBeGreaterThan(await x(page.getByTestId("sort-size")));
    await page.getByTestId("open-properties").click();
    await expect(page.getByTestId("fact-disk")).not.toHaveText("جارٍ التحميل…");
    await scan(page, "ar phone dialog");
    await expect(page.getByTestId("props-apply")).toBeInViewport();
    await page.screenshot({ path: `${shotDir}/dialog-ar-phone.png`, fullPage: true });
  });
});

test("the chooser beside the theme sets the language, keeps it over a reload and gives it back to the browser", async ({ page }) => {
  await page.goto(host.url + "/");
  await expect(page.getByLabel("Account")).toBeVisible();
  await page.getByTestId("language").selectOption("de");
  await expect(page.getByLabel("Konto")).toBeVisible();
  expect(await page.evaluate(() => document.documentElement.lang)).toBe("de");
  await page.reload();
  await expect(page.getByLabel("Konto")).toBeVisible();
  await expect(page.getByTestId("language")).toHaveValue("de");
  await logIn(page);
  await page.goto(folderAddress(host, "/docs/Berichte"));
  await expect(row(page, "notes.txt")).toBeVisible();
  // A choice made in a folder stays in it, logged in.
  await page.getByTestId("language").selectOption("ar");
  await expect(page.getByTestId("sort-name")).toHaveText("الاسم");
  expect(await page.evaluate(() => [document.documentElement.dir, location.hash])).toEqual(["rtl", "#/docs/Berichte"]);
  await expect(page.locator("#session-account")).toContainText(alice);
  await page.getByTestId("language").selectOption("auto");
  await expect(page.getByTestId("sort-name")).toHaveText("Name");
  expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["en-US", "ltr"]);
});
