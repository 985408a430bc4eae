// Logging in and out in both modes, a session kept across reloads, and a
// lost session that returns to the login keeping the address.
import {
  account, alice, expect, folderAddress, Host, loginWithPassword, make, oneHostForAllTests, oneHostForEachTest, password,
  singleUserDemoHost, test,
} from "./host";

test.describe("system mode", () => {
  let host: Host;
  oneHostForAllTests(() => {
    host = new Host({ mode: "system", shares: { docs: "rw = tarn_t_alice, tarn_t_bob, @tarn_t_admins" } });
    make(host.sharePath("docs") + "/Reports/q3.txt", "file", 0o644, account(alice), "figures");
    return host;
  });

  test("a wrong password is refused in words, the right one logs in, a reload keeps it, logout ends it", async ({ page, guard }) => {
    guard.allow({ url: /\/webapi\/entry$/, status: 401 }); // the refused login (9017)
    // The right password, sent within the back-off that the failure began,
    // is answered 429 (9025) and sent again by the page when it may be.
    guard.allow({ url: /\/webapi\/entry$/, status: 429 });
    await page.goto(host.url + "/");
    await page.getByLabel("Account").fill(alice);
    await page.getByLabel("Password").fill("not-the-password");
    await page.getByTestId("login-submit").click();
    await expect(page.locator("#login-error")).toHaveText("Wrong account or password.");
    await expect(page.getByLabel("Password")).toHaveValue("");

    await page.getByLabel("Password").fill(password);
    await page.getByTestId("login-submit").click();
    await expect(page.locator("#session-account")).toHaveText("Logged in as " + alice);
    await expect(page.getByTestId("shares").getByRole("link", { name: "docs" })).toBeVisible();
    // The token is in no storage and no address.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(stored).not.toMatch(/[0-9a-f]{32}/);
    expect(page.url()).not.toContain("token");

    await page.reload();
    await expect(page.locator("#session-account")).toHaveText("Logged in as " + alice);
    await expect(page.getByTestId("shares").getByRole("link", { name: "docs" })).toBeVisible();

    await page.getByTestId("logout").click();
    await expect(page.locator("#message")).toHaveText("Logged out.");
    await expect(page.getByLabel("Account")).toBeVisible();
    await page.reload();
    await expect(page.getByLabel("Account")).toBeVisible();
  });

  test("a lost session returns to the login with the address kept", async ({ page, context, guard }) => {
    guard.allow({ url: /\/webapi\/entry$/, status: 401 }); // the request that finds the session gone
    await loginWithPassword(page, host, alice);
    const address = folderAddress(host, "/docs/Reports");
    await page.goto(address);
    await expect(page.getByRole("row", { name: /q3\.txt/ })).toBeVisible();
    await context.clearCookies();
    await page.getByRole("button", { name: "Refresh" }).click();
    await expect(page.locator("#login-error")).toHaveText("Your session has ended. Log in again to go on where you were.");
    expect(page.url()).toBe(address);
    await page.getByLabel("Account").fill(alice);
    await page.getByLabel("Password").fill(password);
    await page.getByTestId("login-submit").click();
    await expect(page.getByRole("row", { name: /q3\.txt/ })).toBeVisible();
    expect(page.url()).toBe(address);
  });

  test("a request that reaches the host after the logout is no news: the page says it logged out", async ({ page, guard }) => {
    guard.allow({ url: /\/webapi\/entry$/, status: 401 }); // the held request, answered after the logout
    await loginWithPassword(page, host, alice);
    // The shares listing of the reload is held until the logout is through.
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route("**/webapi/entry", async (route) => {
      if ((route.request().postData() ?? "").includes("method=shares")) await held;
      await route.continue();
    });
    await page.reload();
    await expect(page.locator("#session-account")).toHaveText("Logged in as " + alice);
    await page.getByTestId("logout").click();
    await expect(page.locator("#message")).toHaveText("Logged out.");
    await expect(page.getByLabel("Account")).toBeVisible();
    const answered = page.waitForResponse((r) => r.url().endsWith("/webapi/entry") && r.status() === 401);
    release();
    await answered;
    await expect(page.locator("#message")).toHaveText("Logged out.");
    await expect(page.locator("#login-error")).toHaveText("");
    await expect(page.getByLabel("Account")).toBeVisible();
  });
});

test.describe("single-user mode", () => {
  let host: Host;
  oneHostForEachTest(() => (host = singleUserDemoHost()));

  test("the printed address offers a Log in button, leaves no token in the address, and logs out", async ({ page }) => {
    expect(host.loginPath).toMatch(/^\/login\?token=/);
    await page.goto(host.url + host.loginPath);
    expect(new URL(page.url()).search).toBe("");
    await page.getByTestId("address-login").click();
    await expect(page.locator("#session-account")).toContainText("Logged in as root (administrator)");
    expect(page.url()).not.toContain("token");
    // The address with the token left no history entry: back leads out of the page.
    await page.goBack();
    expect(page.url()).toBe("about:blank");
    await page.goForward();
    expect(page.url()).not.toContain("token");
    await page.reload();
    await expect(page.getByTestId("shares").getByRole("link", { name: "demo" })).toBeVisible();
    await page.getByTestId("logout").click();
    await expect(page.locator("#message")).toHaveText("Logged out.");
    // Shown once the page has asked the host which login it offers; the
    // text alone is in the page from the start. The host stops after this
    // test, so nothing may still be on its way to it.
    const needed = page.locator("#address-needed");
    await expect(needed).toBeVisible();
    await expect(needed).toContainText("Open the login address the host printed when it started.");
  });
});
