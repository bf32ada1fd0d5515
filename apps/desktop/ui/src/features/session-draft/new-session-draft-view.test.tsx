import { cleanup, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { planetOverview } from "../../../test/unit/overview-fixtures";
import type { PlanetOverview, Project, Provider } from "../../records/planet-records";
import { ComposerStore, type StorageLike } from "../../stores/composer-store";
import { TooltipProvider } from "../../ui/button";
import type { NewSessionBody } from "../../api/planet-api";
import { NewSessionDraftView } from "./new-session-draft-view";

afterEach(cleanup);
configure({ asyncUtilTimeout: 20_000 });

const atlas: Project = { id: "prj-atlas", name: "atlas", originPath: "/home/u/src/atlas", originPlanetId: "planet-a", defaultModel: null };

function memory() {
  const m = new Map<string, string>();
  const storage: StorageLike = { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v) };
  return { storage, written: () => [...m.values()].join("\n") };
}

function show(overview: PlanetOverview, origin = "/home/u/src/atlas") {
  const { storage, written } = memory();
  const store = new ComposerStore(storage, { uuid: () => "input-1" });
  const draft = store.openNewSession(origin, { provider: "anthropic", model: "a-deep" });
  const createSession = vi.fn(async (body: NewSessionBody) => ({ id: body.id, origin, originPlanetId: "planet-a" }));
  const api = {
    models: vi.fn(async (p: Provider) => [{ id: p === "anthropic" ? "a-deep" : "m-large", name: `${p} model` }]),
    registerProject: vi.fn(async (originPath: string) => ({ ...atlas, id: "prj-new", originPath })),
    createSession,
  };
  const onCreated = vi.fn(async () => {});
  const onBusy = vi.fn();
  const saveProjectLocally = vi.fn();
  render(
    <TooltipProvider>
      <NewSessionDraftView
        overview={overview}
        draftId={draft.id}
        store={store}
        api={api}
        onBusy={onBusy}
        saveProjectLocally={saveProjectLocally}
        onChooseProject={() => {}}
        onCreated={onCreated}
      />
    </TooltipProvider>,
  );
  const text = screen.getByRole("textbox", { name: "Message the harness" });
  return { store, draft, api, onCreated, onBusy, saveProjectLocally, written, text };
}

const overview = (patch: Partial<PlanetOverview> = {}) =>
  planetOverview({ credentials: { openai: true, anthropic: false }, projects: [atlas], ...patch });

async function typeKey(key: string) {
  fireEvent.click(screen.getByRole("button", { name: "Model: a-deep" }));
  const row = await screen.findByRole("option", { name: /anthropic model/ });
  fireEvent.click(row);
  fireEvent.change(screen.getByLabelText("API key"), { target: { value: key } });
  fireEvent.click(screen.getByRole("button", { name: "Use model" }));
  await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
}

test("the layout texts; without a credential for the draft's model it asks for one and Send stays off", async () => {
  const { text } = show(overview());
  expect(screen.getByRole("region", { name: "New session draft" })).toBeTruthy();
  expect(screen.getByRole("heading", { name: "What should we work on?" })).toBeTruthy();
  expect(text.getAttribute("placeholder")).toBe("Ask for changes, or describe what you want to build…");
  await waitFor(() => expect(document.activeElement).toBe(text));
  expect(screen.getByText("Choose a model to get started.")).toBeTruthy();
  expect(screen.getByRole("button", { name: "atlas" })).toBeTruthy();
  expect(screen.getByText("Studio")).toBeTruthy();
  fireEvent.change(text, { target: { value: "Add tests" } });
  expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
});

test("a typed key goes with the session's profile, is never stored, and is gone after the creation", async () => {
  const { text, api, onCreated, store, written, draft } = show(overview());
  await typeKey("sk-secret-1");
  expect(screen.getByText("Your moon starts when you send the first message.")).toBeTruthy();
  fireEvent.change(text, { target: { value: "Add tests" } });
  fireEvent.keyDown(text, { key: "Enter" });
  await waitFor(() => expect(onCreated).toHaveBeenCalledWith(draft.id));
  expect(api.registerProject).not.toHaveBeenCalled();
  expect(api.createSession).toHaveBeenCalledWith({
    id: draft.id,
    projectId: "prj-atlas",
    profile: { provider: "anthropic", model: "a-deep", apiKey: "sk-secret-1" },
  });
  store.flush();
  expect(written()).not.toContain("sk-secret-1");
  expect(store.getState().pending[draft.id]).toMatchObject({ text: "Add tests", status: "queued" });
  // The key was dropped with the creation: the draft cannot start again without one.
  await waitFor(() => expect(screen.getByText("Choose a model to get started.")).toBeTruthy());
  expect(JSON.stringify(store.getState())).not.toContain("sk-secret-1");
});

test("a failed creation keeps the draft, its text and the key; sending again retries under the same id", async () => {
  const { text, api, onCreated, draft } = show(overview());
  api.createSession.mockRejectedValueOnce(new Error("planet request failed: moon quota reached"));
  await typeKey("sk-secret-2");
  fireEvent.change(text, { target: { value: "Add tests" } });
  fireEvent.click(screen.getByRole("button", { name: "Send" }));
  expect((await screen.findByRole("alert")).textContent).toBe("planet request failed: moon quota reached");
  expect((text as HTMLTextAreaElement).value).toBe("Add tests");
  fireEvent.click(screen.getByRole("button", { name: "Send" }));
  await waitFor(() => expect(onCreated).toHaveBeenCalled());
  expect(api.createSession.mock.calls.map(([body]) => [body.id, body.profile.apiKey])).toEqual([
    [draft.id, "sk-secret-2"],
    [draft.id, "sk-secret-2"],
  ]);
});

test("choosing another provider without a key forgets the typed one", async () => {
  const { text, api } = show(overview());
  await typeKey("sk-secret-3");
  fireEvent.click(screen.getByRole("button", { name: "Model: a-deep" }));
  fireEvent.click(screen.getByRole("button", { name: "OpenAI" }));
  fireEvent.click(await screen.findByRole("option", { name: /openai model/ }));
  await waitFor(() => expect(screen.getByRole("button", { name: "Model: m-large" })).toBeTruthy());
  // The picker closes once the choice is through; only then can it open again.
  await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
  fireEvent.click(screen.getByRole("button", { name: "Model: m-large" }));
  fireEvent.click(await screen.findByRole("button", { name: "Anthropic" }));
  fireEvent.click(await screen.findByRole("option", { name: /anthropic model/ }));
  // Back on a provider without a planet credential: the old key is gone, so one is asked for again.
  expect(screen.getByRole("button", { name: "Use model" })).toHaveProperty("disabled", true);
  expect(screen.getByLabelText("API key")).toHaveProperty("required", true);
  // The draft stays on the provider the planet holds a credential for, and sends no key.
  fireEvent.keyDown(screen.getByRole("textbox", { name: "Search models" }), { key: "Escape" });
  await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
  fireEvent.change(text, { target: { value: "Add tests" } });
  fireEvent.click(screen.getByRole("button", { name: "Send" }));
  await waitFor(() => expect(api.createSession).toHaveBeenCalled());
  expect(api.createSession.mock.calls[0]![0].profile).toEqual({ provider: "openai", model: "m-large" });
});

test("a folder that is no project yet is registered, saved locally and used for the session", async () => {
  const { text, api, saveProjectLocally, onCreated } = show(overview({ credentials: { anthropic: true } }), "/home/u/src/new");
  expect(screen.getByRole("button", { name: "new" })).toBeTruthy();
  fireEvent.change(text, { target: { value: "Start" } });
  fireEvent.click(screen.getByRole("button", { name: "Send" }));
  await waitFor(() => expect(onCreated).toHaveBeenCalled());
  expect(api.registerProject).toHaveBeenCalledWith("/home/u/src/new");
  expect(saveProjectLocally).toHaveBeenCalledWith(expect.objectContaining({ id: "prj-new" }));
  expect(api.createSession.mock.calls[0]![0].projectId).toBe("prj-new");
});

test("a runtime that is not ready shows its detail and holds Send", () => {
  const { text } = show(overview({ credentials: { anthropic: true }, runtime: { ready: false, detail: "Zuzi runtime is updating." } }));
  fireEvent.change(text, { target: { value: "Start" } });
  expect(screen.getByText("Zuzi runtime is updating.")).toBeTruthy();
  expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
});
