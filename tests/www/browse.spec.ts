// Browsing: shares, a folder by double click and by its address, sorting
// by the column headers, breadcrumbs, back and forward, and selection by
// click, shift-click, ctrl-click and keyboard.
import * as fs from "node:fs";
import { account, alice, expect, folderAddress, Host, isRoot, loginWithPassword, make, rowNames, setPasswords, skipUnlessReady, test } from "./host";

let host: Host;
const names = ["alpha.txt", "beta.txt", "Gamma.txt", "delta.txt"];
const sizes = [300, 10, 2000, 50];

test.beforeAll(async () => {
  if (!isRoot()) return;
  setPasswords();
  host = new Host({ mode: "system", shares: { docs: "rw = tarn_t_alice" } });
  const a = account(alice);
  const base = host.sharePath("docs") + "/Projects";
  make(base + "/sub", "folder", 0o750, a);
  names.forEach((n, i) => {
    make(base + "/" + n, "file", 0o640, a, "x".repeat(sizes[i]));
    const t = new Date(Date.UTC(2024, 0, 1 + i));
    fs.utimesSync(base + "/" + n, t, t);
  });
  await host.start();
});
test.afterAll(async () => {
  await host?.stop();
  host?.cleanUp();
});
test.beforeEach(() => skipUnlessReady());

test("a folder shows its entries with sizes, times, owners and modes, sorts by header, and has its own address", async ({ page }) => {
  await loginWithPassword(page, host, alice);
  await page.getByRole("link", { name: "docs" }).click();
  await page.getByRole("row", { name: /Projects/ }).dblclick();
  await expect(page).toHaveURL(/#\/docs\/Projects$/);
  await expect(page.locator("#folder-count")).toHaveText("5 entries");
  // Folders first, then names case-folded.
  await expect.poll(() => rowNames(page)).toEqual(["sub", "alpha.txt", "beta.txt", "delta.txt", "Gamma.txt"]);
  const beta = page.getByRole("row", { name: /beta\.txt/ });
  await expect(beta.locator(".c-mode")).toHaveText("rw-r-----0640");
  await expect(beta.locator(".c-owner")).toHaveText(alice);
  const a = account(alice);
  await expect(beta.locator(".c-owner")).toHaveAttribute("title", `${alice} (${a.uid})`);
  await expect(beta.locator(".c-group")).toHaveAttribute("title", new RegExp(` \\(${a.gid}\\)$`));
  await expect(beta.locator(".c-size")).toHaveText("10 bytes");
  await expect(beta.locator(".c-mtime")).toHaveAttribute("title", "Tuesday, January 2, 2024 at 12:00:00 AM UTC");
  await expect(beta.locator(".c-mtime")).toHaveText(/ago$/);

  await page.getByTestId("sort-size").click();
  await expect(page).toHaveURL(/sort=size/);
  await expect.poll(() => rowNames(page)).toEqual(["sub", "beta.txt", "delta.txt", "alpha.txt", "Gamma.txt"]);
  await expect(page.locator("[role=columnheader][data-sort=size]")).toHaveAttribute("aria-sort", "ascending");
  await page.getByTestId("sort-size").click();
  await expect.poll(() => rowNames(page)).toEqual(["sub", "Gamma.txt", "alpha.txt", "delta.txt", "beta.txt"]);
  // With a row selected, Enter on a sort button sorts (it opened the row).
  await beta.click();
  await page.getByTestId("sort-mtime").focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => rowNames(page)).toEqual(["sub", "alpha.txt", "beta.txt", "Gamma.txt", "delta.txt"]);
  await expect(page.getByTestId("properties")).toBeHidden();

  // Back returns to the earlier orders, then to the share.
  await page.goBack();
  await expect.poll(() => rowNames(page)).toEqual(["sub", "Gamma.txt", "alpha.txt", "delta.txt", "beta.txt"]);
  await page.goBack();
  await page.goBack();
  await page.goBack();
  await expect(page).toHaveURL(/#\/docs$/);
  await page.goForward();
  await expect(page).toHaveURL(/#\/docs\/Projects$/);

  // The breadcrumbs lead up; an address opens its folder directly.
  await page.getByRole("navigation", { name: "Location" }).getByRole("link", { name: "docs" }).click();
  await expect(page).toHaveURL(/#\/docs$/);
  await page.goto(folderAddress(host, "/docs/Projects/sub"));
  await expect(page.locator("#folder-note")).toHaveText("This folder is empty.");
  await page.goto(folderAddress(host, "/docs/nowhere"));
  await expect(page.locator("#folder-note")).toHaveText("No such file, folder or share.");
});

test("selection by click, ctrl-click, shift-click and keyboard", async ({ page }) => {
  await loginWithPassword(page, host, alice);
  await page.goto(folderAddress(host, "/docs/Projects"));
  const row = (n: string) => page.getByRole("row", { name: new RegExp(n.replace(".", "\\.")) });
  await row("alpha.txt").click();
  await expect(page.locator("#selection-count")).toHaveText("1 selected");
  await row("delta.txt").click({ modifiers: ["Shift"] });
  await expect(page.locator("#selection-count")).toHaveText("3 selected");
  await row("beta.txt").click({ modifiers: ["Control"] });
  await expect(page.locator("#selection-count")).toHaveText("2 selected");
  await expect(row("beta.txt")).toHaveAttribute("aria-selected", "false");
  await expect(row("delta.txt")).toHaveAttribute("aria-selected", "true");

  await page.keyboard.press("Home");
  await expect(page.locator("#selection-count")).toHaveText("1 selected");
  await expect(row("sub")).toHaveAttribute("aria-selected", "true");
  await page.keyboard.press("Shift+ArrowDown");
  await page.keyboard.press("Shift+ArrowDown");
  await expect(page.locator("#selection-count")).toHaveText("3 selected");
  await page.keyboard.press("Control+a");
  await expect(page.locator("#selection-count")).toHaveText("5 selected");
  await page.keyboard.press("Escape");
  await expect(page.locator("#selection-count")).toHaveText("");
  await page.keyboard.press("Home");
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/#\/docs\/Projects\/sub$/);
});

test.describe("on a touch screen", () => {
  test.use({ hasTouch: true, viewport: { width: 390, height: 844 } });

  test("a tap selects, further taps add and take out rows, and Select all takes every entry", async ({ page }) => {
    await loginWithPassword(page, host, alice);
    await page.goto(folderAddress(host, "/docs/Projects"));
    const row = (n: string) => page.locator(`[role=row][data-name="${n}"]`);
    const count = page.locator("#selection-count");
    await row("alpha.txt").tap();
    await expect(count).toHaveText("1 selected");
    await row("delta.txt").tap();
    await expect(count).toHaveText("2 selected");
    await row("alpha.txt").tap();
    await expect(count).toHaveText("1 selected");
    await expect(row("delta.txt")).toHaveAttribute("aria-selected", "true");
    await page.getByTestId("select-all").tap();
    await expect(count).toHaveText("5 selected");
  });
});
