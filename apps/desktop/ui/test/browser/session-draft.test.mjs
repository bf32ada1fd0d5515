// A new session from its draft: a model with a typed key, a session group,
// the first message; the session shows in the sidebar and its first input
// reaches the planet once. Then it is discarded for good. Last, a draft is
// moved to another project from its project button before it starts.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { keepScreenshot, seriousViolations } from "./artifacts.mjs";
import { startApp, waitUntil, watchPlanetRequests } from "./harness.mjs";

const WAIT = { timeout: 20_000 };
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const KEY = "sk-draft-secret-7c1";
const TITLE = "atlas: new session";
let app;

before(async () => {
  app = await startApp();
  await app.page.goto(app.backend.url);
  await app.page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
});
after(async () => {
  await app?.close();
});

const posts = (log, pattern) => log.filter((e) => e.method === "POST" && pattern.test(e.path));
const isCreate = (request) => request.method === "POST" && request.path === "/sessions";

async function assertClean() {
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
}

test("a draft with a chosen model and a typed key starts a session that appears in the sidebar", async () => {
  const { page, control } = app;
  await control("clear-log");
  await page.getByRole("button", { name: "New session", exact: true }).first().click();
  const draft = page.getByRole("region", { name: "New session draft" });
  await draft.waitFor(WAIT);
  assert.equal(await draft.getByRole("heading").textContent(), "What should we work on?");
  assert.equal(await draft.locator(".v1-draft-hint").textContent(), "Choose a model to get started.");
  assert.equal(await page.locator(".v1-breadcrumb-project").textContent(), "atlas");
  assert.equal(await page.locator(".v1-breadcrumb-project").getAttribute("title"), "/home/u/src/atlas");
  assert.equal(await page.locator(".v1-breadcrumb-title").textContent(), "New session");
  assert.equal(await page.locator(".v1-session-row[aria-current='true']").count(), 0);

  // Anthropic: the planet holds no credential, so the key is asked for.
  await draft.getByRole("button", { name: "Choose model" }).click();
  const picker = page.locator(".v1-model-picker");
  await picker.getByRole("button", { name: "Anthropic" }).click();
  await picker.getByRole("option", { name: /Deep Model/ }).click();
  const key = picker.getByLabel("API key");
  assert.equal(await key.getAttribute("type"), "password");
  assert.equal(await key.getAttribute("autocomplete"), "off");
  await key.fill(KEY);
  await picker.getByRole("button", { name: "Use model" }).click();
  await picker.waitFor({ state: "detached", ...WAIT });
  await draft.getByRole("button", { name: "Model: a-deep" }).waitFor(WAIT);

  // A new session group for this moon.
  await draft.getByRole("button", { name: "Zuzi communication" }).click();
  const groups = page.locator(".v1-group-picker");
  await groups.getByLabel("Zuzi communication").selectOption({ label: "Create a session group" });
  await groups.getByRole("button", { name: "Save communication settings" }).click();
  await groups.waitFor({ state: "detached", ...WAIT });

  assert.equal(await draft.locator(".v1-draft-hint").textContent(), "Your moon starts when you send the first message.");
  await keepScreenshot(page, "new-session-draft");
  const box = draft.getByRole("textbox", { name: "Message the harness" });
  await box.fill("Sketch the parser");
  const requests = watchPlanetRequests(page);
  await box.press("Enter");

  const row = page.locator(".v1-sidebar-rows .v1-session-row", { hasText: TITLE });
  await row.waitFor(WAIT);
  await page.locator(".v1-breadcrumb-title", { hasText: TITLE }).waitFor(WAIT);
  assert.equal(await row.getAttribute("aria-current"), "true");

  const body = posts(await control("log"), /^\/sessions$/)[0].body;
  assert.match(body.id, UUID);
  assert.equal(body.projectId, "prj-atlas");
  assert.match(body.networkGroup, UUID);
  // The key went to the planet (its log shows it redacted) and nowhere else.
  assert.deepEqual(body.profile, { provider: "anthropic", model: "a-deep", apiKey: "[redacted]" });
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + location.href);
  assert.ok(!stored.includes(KEY), "the key is not kept in the page's storage or address");

  // The queued first message is sent once the moon is up, exactly once.
  const session = app.fake.planet.sessions.get(body.id);
  const accepted = () =>
    session.logbook.records.filter((r) => r.body.type === "input_accepted").map((r) => r.body.input.text);
  await waitUntil(() => accepted().length > 0, "the planet to accept the first message");
  await page.getByRole("log", { name: "Session logbook" }).getByText("Sketch the parser").first().waitFor(WAIT);
  await page.locator(".v1-pending").waitFor({ state: "detached", ...WAIT });
  const made = await requests.settle();
  assert.equal(made.filter(isCreate).length, 1, "the page created the session more than once");
  assert.deepEqual(made.filter((r) => r.path === `/sessions/${body.id}/input`).map((r) => r.body.text), ["Sketch the parser"]);
  assert.deepEqual(accepted(), ["Sketch the parser"]);
  const log = await control("log");
  assert.equal(posts(log, /^\/sessions$/).length, 1);
  const inputs = posts(log, new RegExp(`^/sessions/${body.id}/input$`));
  assert.deepEqual(
    inputs.map((e) => e.body.text),
    ["Sketch the parser"],
  );
  assert.equal(session.entry.networkGroup, body.networkGroup);
  await assertClean();
});

test("between turns the composer's picker changes the model on the session's own credential", async () => {
  const { page, control } = app;
  await control("clear-log");
  const trigger = page.getByRole("button", { name: "Model: a-deep" });
  await page.waitForFunction(
    () => document.querySelector("button[aria-label='Model: a-deep']")?.disabled === false,
    null,
    WAIT,
  );
  await trigger.click();
  const picker = page.locator(".v1-model-picker");
  assert.equal(await picker.getByText("Session credential").count(), 1);
  const requests = watchPlanetRequests(page);
  await picker.getByRole("option", { name: /Quick Model/ }).click();
  await page.getByRole("button", { name: "Model: a-quick" }).waitFor(WAIT);
  assert.equal((await requests.settle()).filter((r) => /\/profile$/.test(r.path)).length, 1, "the page changed the model more than once");
  const changes = posts(await control("log"), /\/profile$/);
  assert.equal(changes.length, 1);
  assert.deepEqual(changes[0].body.profile, { provider: "anthropic", model: "a-quick" });
  assert.equal(changes[0].body.usePlanetCredential, false);
  await assertClean();
});

test("the new session is discarded after its title is typed exactly, and leaves the sidebar", async () => {
  const { page, control } = app;
  const row = page.locator(".v1-sidebar-rows .v1-session-row", { hasText: TITLE });
  await page.getByRole("button", { name: `Session actions: ${TITLE}` }).click();
  await page.getByRole("menuitem", { name: "Discard session…" }).click();
  const dialog = page.getByRole("dialog", { name: "Discard session permanently?" });
  await dialog.waitFor(WAIT);
  const field = dialog.getByRole("textbox", { name: "Session name" });
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Session name", null, WAIT);
  const confirm = dialog.getByRole("button", { name: "Discard permanently" });
  await field.fill(TITLE.toUpperCase());
  assert.equal(await confirm.isDisabled(), true);
  await field.fill(TITLE);
  assert.equal(await confirm.isDisabled(), false);
  assert.deepEqual(await seriousViolations(page), []);
  const requests = watchPlanetRequests(page);
  await confirm.click();
  await dialog.waitFor({ state: "detached", ...WAIT });
  await row.waitFor({ state: "detached", ...WAIT });
  assert.equal((await requests.settle()).filter((r) => /\/discard$/.test(r.path)).length, 1, "the page discarded more than once");
  const discards = posts(await control("log"), /\/discard$/);
  assert.equal(discards.length, 1);
  assert.deepEqual(discards[0].body, { confirmation: TITLE, epoch: 3, generation: "gen-3" });
  assert.equal([...app.fake.planet.sessions.values()].some((s) => s.entry.title === TITLE), false);
  await assertClean();
});

test("a draft moved to another project from its project button takes that project's folder and default model, and starts there", async () => {
  const { page, control } = app;
  const ZETA = "/home/u/src/zeta";
  // A second project on this planet, with a default model; the page learns of it from the overview.
  app.fake.planet.projects.push({
    id: "prj-zeta",
    name: "zeta",
    originPath: ZETA,
    originPlanetId: "planet-a",
    defaultModel: { provider: "anthropic", model: "a-quick" },
  });
  await page.waitForFunction(() => (localStorage.getItem("verdanook:projects:v1") ?? "").includes("prj-zeta"), null, WAIT);
  await control("clear-log");

  // With two projects here, a new session asks where: atlas, without a default model.
  await page.getByRole("button", { name: "New session", exact: true }).first().click();
  const where = page.getByRole("dialog", { name: "New session in…" });
  await where.waitFor(WAIT);
  await where.getByRole("option", { name: /^atlas/ }).click();
  const draft = page.getByRole("region", { name: "New session draft" });
  await draft.waitFor(WAIT);
  await page.locator(".v1-breadcrumb-project", { hasText: "atlas" }).waitFor(WAIT);
  const box = draft.getByRole("textbox", { name: "Message the harness" });
  await box.fill("Start in zeta");

  // The project button opens the chooser on this planet's projects; zeta moves the draft there.
  const project = draft.locator(".v1-draft-project");
  assert.equal(await project.textContent(), "atlas");
  await project.click();
  const chooser = page.getByRole("dialog", { name: "Projects" });
  await chooser.waitFor(WAIT);
  assert.deepEqual(await chooser.locator(".v1-palette-label").allTextContents(), ["atlas", "zeta", "Add project…"]);
  await chooser.getByRole("option", { name: /^zeta/ }).click();
  await chooser.waitFor({ state: "detached", ...WAIT });

  // The same draft, now in zeta's folder with zeta's default model, its text kept and the composer focused.
  await page.locator(".v1-breadcrumb-project", { hasText: "zeta" }).waitFor(WAIT);
  assert.equal(await page.locator(".v1-breadcrumb-project").getAttribute("title"), ZETA);
  assert.equal(await project.textContent(), "zeta");
  await draft.getByRole("button", { name: "Model: a-quick" }).waitFor(WAIT);
  assert.equal(await box.inputValue(), "Start in zeta");
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Message the harness", null, WAIT);
  // The composer store writes drafts after a short delay.
  const stored = await page.waitForFunction(
    () => {
      const drafts = Object.values(JSON.parse(localStorage.getItem("verdanook:composer:v1") ?? "{}").newSessions ?? {});
      return drafts.some((d) => d.projectId === "prj-zeta") && drafts.map((d) => [d.origin, d.projectId]);
    },
    null,
    WAIT,
  );
  assert.deepEqual(await stored.jsonValue(), [[ZETA, "prj-zeta"]]);
  // zeta was already registered: nothing is posted to /projects.
  assert.deepEqual(posts(await control("log"), /^\/projects$/), []);

  // The planet holds no key for the provider: it is typed, and the session starts in zeta.
  await draft.getByRole("button", { name: "Model: a-quick" }).click();
  const picker = page.locator(".v1-model-picker");
  await picker.getByRole("option", { name: /Quick Model/ }).click();
  await picker.getByLabel("API key").fill(KEY);
  await picker.getByRole("button", { name: "Use model" }).click();
  await picker.waitFor({ state: "detached", ...WAIT });
  const requests = watchPlanetRequests(page);
  await box.press("Enter");
  const created = await app.logged(isCreate, "the new session");
  assert.equal(created.body.projectId, "prj-zeta");
  assert.deepEqual(created.body.profile, { provider: "anthropic", model: "a-quick", apiKey: "[redacted]" });
  await page.locator(".v1-breadcrumb-project", { hasText: "zeta" }).waitFor(WAIT);
  assert.equal((await requests.settle()).filter(isCreate).length, 1, "the page created the session more than once");
  assert.equal(posts(await control("log"), /^\/sessions$/).length, 1);
  await assertClean();
});
