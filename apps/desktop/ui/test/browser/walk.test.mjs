// The whole app, end to end, as a person uses it: start the desktop on a
// planet, open a session, send it an input, review its changes (one clean,
// one conflicting) on the real workspace tool, settle the conflict, apply,
// and find the project folder merged with its previous content beside it.
import assert from "node:assert/strict";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { SESSION_IDS } from "../fake-planet/fake-planet-server.mjs";
import { makeDemoFolders } from "../fake-planet/reviews.mjs";
import { keepScreenshot } from "./artifacts.mjs";
import { startApp } from "./harness.mjs";

const WAIT = { timeout: 30_000 };
let app;
let root;

before(async () => {
  app = await startApp();
  root = await mkdtemp(path.join(os.tmpdir(), "verdanook-walk-"));
});
after(async () => {
  await app?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

const enabledButton = (page, text) =>
  page.waitForFunction((t) => [...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === t && !b.disabled), text, WAIT);

test("start, open a session, send an input, review, settle, apply: the folder is merged and its backup kept", async () => {
  const { page, control } = app;
  const folders = await makeDemoFolders(root);
  assert.deepEqual(await control("review-folders", { sessionId: SESSION_IDS.atlas, ...folders }), { ok: true });

  // Start, and open the session from the sidebar.
  await page.goto(app.backend.url, { timeout: 120_000 });
  await page.getByRole("button", { name: /^Borealis: docs / }).click();
  await page.locator(".v1-breadcrumb-title", { hasText: "Borealis: docs" }).waitFor(WAIT);
  await page.getByRole("button", { name: /^Atlas: add tests / }).click();
  await page.locator(".v1-breadcrumb-title", { hasText: "Atlas: add tests" }).waitFor(WAIT);
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);

  // Send an input; its turn runs and settles.
  const box = page.getByRole("textbox", { name: "Message the harness" });
  await box.fill("Make the parser answer 42 and test it");
  await box.press("Enter");
  await page.locator(".v1-pending").waitFor({ state: "detached", ...WAIT });
  await page.getByText("Make the parser answer 42 and test it").first().waitFor(WAIT);

  // Review once the turn is over.
  await enabledButton(page, "Review workspace");
  await page.getByRole("button", { name: "Review workspace" }).click();
  const region = page.getByRole("region", { name: "Review workspace changes" });
  await region.waitFor(WAIT);
  const list = region.getByRole("navigation", { name: "Changed files" }).getByRole("button");
  assert.deepEqual(await list.allTextContents(), ["README.mdmodified", "src/app.test.tsadded", "src/app.tsconflict"]);

  // The clean change shows as a diff; the conflict is settled with the session's side.
  await region.getByRole("region", { name: "Current origin compared with proposed result" }).locator("[data-line]").first().waitFor(WAIT);
  await region.getByRole("button", { name: "Next conflict · 1" }).click();
  await region.getByRole("heading", { name: "src/app.ts", exact: true }).waitFor(WAIT);
  await region.getByRole("button", { name: "Use session" }).click();
  await region.getByRole("navigation", { name: "Changed files" }).getByRole("button", { name: /^src\/app\.ts/ }).filter({ hasText: "Resolved" }).waitFor(WAIT);

  // Apply.
  await enabledButton(page, "Apply workspace");
  await region.getByRole("button", { name: "Apply workspace" }).click();
  await region.getByText("Workspace applied.").waitFor(WAIT);
  const backup = (await region.getByRole("status").locator("code").textContent()).trim();
  await keepScreenshot(page, "walk-applied");

  // On disk: the folder is the session's work, its previous content beside it.
  for (const file of ["README.md", "src/app.ts", "src/app.test.ts"]) {
    assert.equal(await readFile(path.join(folders.origin, file), "utf8"), await readFile(path.join(folders.workspace, file), "utf8"), file);
  }
  assert.equal(path.dirname(backup), root);
  assert.ok((await readdir(root)).includes(path.basename(backup)));
  assert.equal(await readFile(path.join(backup, "src/app.ts"), "utf8"), 'export const greeting = "hello, origin";\nexport const answer = 41;\n');

  // The session is archived; closing the review returns to it.
  await region.getByRole("button", { name: "Close review" }).click();
  await region.waitFor({ state: "detached", ...WAIT });
  await page.getByRole("button", { name: "View review" }).waitFor(WAIT);
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
});
