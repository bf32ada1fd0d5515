import { cleanup, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import type { ModelProfile, Provider } from "../../records/planet-records";
import { TooltipProvider } from "../../ui/button";
import { ModelListCache } from "./model-list-cache";
import { ModelPicker, type ModelPickerProps } from "./model-picker";

afterEach(cleanup);
// Every wait is for the page's own promises; a loaded machine may take long.
configure({ asyncUtilTimeout: 20_000 });

const LISTS: Record<Provider, { id: string; name: string }[]> = {
  openrouter: [{ id: "router/fast", name: "Router Fast" }],
  openai: [
    { id: "m-large", name: "Model Large" },
    { id: "m-small", name: "Model Small" },
  ],
  anthropic: [{ id: "a-deep", name: "Deep Model" }],
};

function show(patch: Partial<ModelPickerProps> = {}) {
  const onChoose = vi.fn(async (_profile: ModelProfile, _planet: boolean) => {});
  const onBusy = vi.fn();
  const loadModels = vi.fn(async (p: Provider) => LISTS[p]);
  const props: ModelPickerProps = {
    selection: undefined,
    credentials: {},
    disabled: false,
    loadModels,
    onBusy,
    onChoose,
    cache: new ModelListCache(),
    ...patch,
  };
  const result = render(
    <TooltipProvider>
      <ModelPicker {...props} />
    </TooltipProvider>,
  );
  const rerender = (next: Partial<ModelPickerProps>) =>
    result.rerender(
      <TooltipProvider>
        <ModelPicker {...props} {...next} />
      </TooltipProvider>,
    );
  return { onChoose, onBusy, loadModels, rerender };
}

const open = async (label = "Choose model") => {
  fireEvent.click(screen.getByRole("button", { name: label }));
  return screen.findByRole("listbox", { name: "Models" });
};

test("without any planet credential and no key typed, Use model stays disabled and a click only marks the model", async () => {
  const { onChoose } = show({ credentials: { openai: false } });
  await open();
  fireEvent.click(screen.getByRole("button", { name: "OpenAI" }));
  const row = await screen.findByRole("option", { name: /Model Large/ });
  const submit = screen.getByRole("button", { name: "Select a model above" });
  expect(submit).toHaveProperty("disabled", true);
  fireEvent.click(row);
  expect(row.getAttribute("aria-selected")).toBe("true");
  expect(onChoose).not.toHaveBeenCalled();
  expect(screen.getByRole("button", { name: "Use model" })).toHaveProperty("disabled", true);
  const key = screen.getByLabelText("API key") as HTMLInputElement;
  expect(key.type).toBe("password");
  expect(key.autocomplete).toBe("off");

  fireEvent.change(key, { target: { value: "sk-typed" } });
  fireEvent.click(screen.getByRole("button", { name: "Use model" }));
  await waitFor(() => expect(onChoose).toHaveBeenCalledWith({ provider: "openai", model: "m-large", apiKey: "sk-typed" }, false));
  await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
});

test("with a planet credential a click chooses at once, with usePlanetCredential and no key", async () => {
  const { onChoose, onBusy, loadModels } = show({ credentials: { openai: true } });
  await open();
  expect(loadModels).toHaveBeenCalledWith("openai");
  expect(screen.getByText("Planet credential")).toBeTruthy();
  fireEvent.click(await screen.findByRole("option", { name: /Model Small/ }));
  await waitFor(() => expect(onChoose).toHaveBeenCalledWith({ provider: "openai", model: "m-small" }, true));
  expect(onBusy.mock.calls).toEqual([[true], [false]]);
});

test("a session credential of the shown provider is used without the planet's", async () => {
  const { onChoose } = show({ selection: { provider: "anthropic", model: "a-deep" }, hasSavedCredential: true });
  await open("Model: a-deep");
  expect(screen.getByText("Session credential")).toBeTruthy();
  fireEvent.click(await screen.findByRole("option", { name: /Deep Model/ }));
  await waitFor(() => expect(onChoose).toHaveBeenCalledWith({ provider: "anthropic", model: "a-deep" }, false));
});

test("a failed choice shows its text and keeps the picker open; a failed list keeps the cached one", async () => {
  const cache = new ModelListCache();
  cache.set("openai", LISTS.openai);
  const onChoose = vi.fn(async () => {
    throw new Error("planet request failed: stale lease");
  });
  const loadModels = vi.fn(async () => {
    throw new Error("planet request failed: provider down");
  });
  show({ credentials: { openai: true }, cache, onChoose, loadModels });
  await open();
  expect(await screen.findByText("planet request failed: provider down")).toBeTruthy();
  fireEvent.click(screen.getByRole("option", { name: /Model Large/ }));
  expect(await screen.findByText("planet request failed: stale lease")).toBeTruthy();
  expect(screen.getByRole("listbox", { name: "Models" })).toBeTruthy();
});

test("a failed list with nothing cached reads Models unavailable; the search filters and Enter takes the first match", async () => {
  const loadModels = vi.fn(async (p: Provider) => {
    if (p === "openrouter") throw new Error("down");
    return LISTS[p];
  });
  const { onChoose } = show({ credentials: { anthropic: true, openai: true }, selection: undefined, loadModels });
  await open();
  fireEvent.click(screen.getByRole("button", { name: "OpenRouter" }));
  expect(await screen.findByText("Models unavailable")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "OpenAI" }));
  const search = screen.getByRole("textbox", { name: "Search models" });
  await screen.findByRole("option", { name: /Model Small/ });
  fireEvent.change(search, { target: { value: " SMALL" } });
  expect(screen.getAllByRole("option")).toHaveLength(1);
  fireEvent.change(search, { target: { value: "nothing" } });
  expect(screen.getByText("No models match your search.")).toBeTruthy();
  fireEvent.change(search, { target: { value: "large" } });
  fireEvent.keyDown(search, { key: "Enter" });
  await waitFor(() => expect(onChoose).toHaveBeenCalledWith({ provider: "openai", model: "m-large" }, true));
});

test("a disabled picker does not open and becoming disabled closes it", async () => {
  const { rerender } = show({ credentials: { openai: true } });
  await open();
  rerender({ disabled: true });
  await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
  const trigger = screen.getByRole("button", { name: "Choose model" });
  expect(trigger.getAttribute("title")).toBe("Models can be changed between turns when connected.");
  fireEvent.click(trigger);
  expect(screen.queryByRole("listbox")).toBeNull();
});

test("defaults-only mode never asks for a key", async () => {
  const { onChoose } = show({ defaultsOnly: true });
  await open();
  expect(screen.getByText("Default for new sessions")).toBeTruthy();
  fireEvent.click(await screen.findByRole("option", { name: /Router Fast/ }));
  await waitFor(() => expect(onChoose).toHaveBeenCalledWith({ provider: "openrouter", model: "router/fast" }, false));
});
