// The page as a new user meets it: what is said under the header across a
// logout and a new login, nothing of one folder carried into the next,
// Home and End with nothing selected, the sizes of several folders, login
// refusals in the words of the host's mode, and a new login address for a
// running single-user host (`tarn-webapi login-address`).
import { execFileSync, spawnSync } from "node:child_process";
import * as path from "node:path";
import {
  account, alice, buildDir, expect, folderAddress, Host, loginWithPassword, make, oneHostForAllTests,
  oneHostForEachTest, password, singleUserDemoHost, skipUnlessReady, test,
} from "./host";

test.describe("system mode", () => {
  let host: Host;
  oneHostForAllTests(() => {
    host = new Host({ mode: "system", shares: { docs: "rw = tarn_t_alice" } });
    const a = account(alice);
    const docs = host.sharePath("docs");
    for (const name of ["Photos", "Documents", "Music"]) make(docs + "/" + name, "folder", 0o755, a);
    make(docs + "/Documents/letter.txt", "file", 0o644, a, "x".repeat(1234));
    for (const name of ["a.txt", "b.txt", "c.txt"]) make(docs + "/Documents/" + name, "file", 0o644, a, "y");
    make(docs + "/Documents/Old", "folder", 0o755, a);
    return host;
  });

  test("a wrong password reads as one; logged out and in again, nothing is said of the logout; a session lost later says only that", async ({ page, context, guard }) => {
    guard.allow({ url: /\/webapi\/entry$/, status: 401 }); // the refused login, the request that finds the session gone
    guard.allow({ url: /\/webapi\/entry$/, status: 429 }); // the login right after the refusal backs off once
    await page.goto(host.url + "/");
    await page.getByLabel("Account").fill(alice);
    await page.getByLabel("Password").fill("not-the-password");
    await page.getByTestId("login-submit").click();
    // A system-mode host has no login addresses to mention.
    await expect(page.locator("#login-error")).toHaveText("Wrong account or password.");

    await loginWithPassword(page, host, alice);
    await page.getByTestId("logout").click();
    await expect(page.locator("#message")).toHaveText("Logged out.");
    await page.getByLabel("Account").fill(alice);
    await page.getByLabel("Password").fill(password);
    await page.getByTestId("login-submit").click();
    await expect(page.locator("#session-account")).toHaveText("Logged in as " + alice);
    await expect(page.locator("#message")).toHaveText("");

    await page.goto(folderAddress(host, "/docs"));
    await expect(page.locator("#folder-count")).toHaveText("3 entries");
    await page.getByTestId("logout").click();
    await expect(page.locator("#message")).toHaveText("Logged out.");
    await loginWithPassword(page, host, alice);
    await page.goto(folderAddress(host, "/docs"));
    await context.clearCookies();
    await page.getByRole("button", { name: "Refresh" }).click();
    await expect(page.locator("#login-error")).toHaveText("Your session has ended. Log in again to go on where you were.");
    await expect(page.locator("#message")).toHaveText("");
  });

  test("a selection stays in its folder: the next folder starts with none, and a missing one shows no counts", async ({ page }) => {
    await loginWithPassword(page, host, alice);
    await page.goto(folderAddress(host, "/docs"));
    await page.locator('[role=row][data-name="Photos"]').click();
    await expect(page.locator("#selection-count")).toHaveText("1 selected");
    await expect(page.getByTestId("open-properties")).toBeEnabled();
    await page.locator('[role=row][data-name="Documents"]').dblclick();
    await expect(page.locator("#folder-count")).toHaveText("5 entries");
    await expect(page.locator("#selection-count")).toHaveText("");
    await expect(page.locator('[role=row][aria-selected="true"]')).toHaveCount(0);
    await expect(page.getByTestId("open-properties")).toBeDisabled();

    await page.goto(folderAddress(host, "/docs/Nowhere"));
    await expect(page.locator("#folder-note")).toHaveText("No such file, folder or share.");
    await expect(page.locator("#folder-count")).toHaveText("");
    await expect(page.locator("#rows-viewport .row")).toHaveCount(0);
  });

  test("Home and End with nothing selected go to the first and the last row", async ({ page }) => {
    await loginWithPassword(page, host, alice);
    const cases: [string, string][] = [
      ["End", "letter.txt"],
      ["Home", "Old"],
    ];
    for (const [key, name] of cases) {
      await page.goto(folderAddress(host, "/docs/Documents"));
      await expect(page.locator("#folder-count")).toHaveText("5 entries");
      await page.getByTestId("files").focus();
      await page.keyboard.press(key);
      await expect(page.locator('[role=row][aria-selected="true"]'), key).toHaveAttribute("data-name", name);
      await expect(page.locator("#selection-count")).toHaveText("1 selected");
      // Away and back: the next folder starts with nothing selected.
      await page.goto(folderAddress(host, "/docs"));
      await expect(page.locator("#folder-count")).toHaveText("3 entries");
    }
  });

  test("several folders: their size is not counted, and with files among them the sum says it is the files'", async ({ page }) => {
    await loginWithPassword(page, host, alice);
    const cases: [string, string[], string][] = [
      ["/docs", ["Photos", "Music"], "Not counted for folders"],
      ["/docs/Documents", ["Old", "letter.txt"], "1.2 kB in 1 file (folders not counted)"],
      ["/docs/Documents", ["letter.txt", "a.txt"], "1.2 kB"],
    ];
    for (const [folder, names, size] of cases) {
      await page.goto(folderAddress(host, folder));
      for (const [i, n] of names.entries()) {
        await page.locator(`[role=row][data-name="${n}"]`).click({ modifiers: i ? ["Control"] : [] });
      }
      await page.getByTestId("open-properties").click();
      await expect(page.getByTestId("fact-size"), names.join()).toHaveText(size);
      await page.keyboard.press("Escape");
    }
  });
});

test.describe("single-user mode", () => {
  let host: Host;
  oneHostForEachTest(() => (host = singleUserDemoHost()));

  const loginAddress = (...asUser: string[]) =>
    spawnSync(
      asUser.length ? "setpriv" : path.join(buildDir, "bin/tarn-webapi"),
      asUser.length
        ? [...asUser, path.join(buildDir, "bin/tarn-webapi"), "login-address", "--config", host.configPath]
        : ["login-address", "--config", host.configPath],
      { encoding: "utf8" },
    );

  test("after a logout, login-address prints a new one-time address that logs in once; a used one is said in its own words", async ({ page, guard }) => {
    guard.allow({ url: /\/login$/, status: 401 }); // the address used a second time
    await page.goto(host.url + host.loginPath);
    await page.getByTestId("address-login").click();
    await expect(page.locator("#session-account")).toContainText("Logged in as root");
    await page.getByTestId("logout").click();
    const needed = page.locator("#address-needed");
    await expect(needed).toBeVisible();
    await expect(needed).toContainText("tarn-webapi login-address --config FILE");

    // Someone else than the host's user may not make one.
    const a = account(alice);
    const refused = loginAddress("--reuid=" + a.uid, "--regid=" + a.gid, "--clear-groups");
    expect(refused.status).toBe(1);
    expect(refused.stderr).toContain("only the host's user (root) or root may make a login address");

    const made = loginAddress();
    expect(made.status, made.stderr).toBe(0);
    const fresh = /(\/login\?token=[0-9a-f]{64})/.exec(made.stdout)?.[1];
    expect(fresh, made.stdout).toBeTruthy();
    for (const attempt of ["first", "again"]) {
      await page.goto(host.url + fresh);
      await page.getByTestId("address-login").click();
      if (attempt === "first") {
        await expect(page.locator("#session-account")).toContainText("Logged in as root");
        await expect(page.locator("#message")).toHaveText("");
        await page.getByTestId("logout").click();
        await expect(needed).toBeVisible();
      } else {
        // A single-user host has no passwords to mention.
        await expect(page.locator("#login-error")).toHaveText(
          "This login address has been used already (each logs in once), or the host has been started again since it was printed.",
        );
      }
    }
  });
});

test("login-address refuses a system-mode host and a configuration no host has run with", async () => {
  skipUnlessReady();
  const host = new Host({ mode: "system", shares: { docs: "" } });
  try {
    const run = () =>
      spawnSync(path.join(buildDir, "bin/tarn-webapi"), ["login-address", "--config", host.configPath], { encoding: "utf8" });
    await host.start();
    await host.stop();
    const system = run();
    expect(system.status).toBe(1);
    expect(system.stderr).toContain("the host is in system mode");
    execFileSync("rm", ["-rf", path.join(host.root, "state/sessions")]);
    const r = run();
    expect(r.status).toBe(1);
    expect(r.stderr).toContain("no host has run with this configuration");
  } finally {
    host.cleanUp();
  }
});
