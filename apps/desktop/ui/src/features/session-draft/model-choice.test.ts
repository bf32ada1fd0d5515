// @vitest-environment node
import { expect, test } from "vitest";
import type { ModelProfile, Provider } from "../../records/planet-records";
import * as choice from "./model-choice";

const facts = (patch: Partial<choice.PickerFacts> = {}): choice.PickerFacts => ({
  selection: undefined,
  credentials: {},
  hasSavedCredential: false,
  defaultsOnly: false,
  provider: "openrouter",
  ...patch,
});
const sel = (provider: Provider): ModelProfile => ({ provider, model: "m" });

test.each<[string, ModelProfile | undefined, Record<string, boolean>, Provider]>([
  ["the selection's provider", sel("anthropic"), { openai: true }, "anthropic"],
  ["the first provider with a credential, in order", undefined, { anthropic: true, openai: true }, "openai"],
  ["else OpenRouter", undefined, {}, "openrouter"],
])("initial provider: %s", (_name, selection, credentials, provider) => {
  expect(choice.initialProvider(selection, credentials)).toBe(provider);
});

test.each<[string, Partial<choice.PickerFacts>, string, boolean, boolean, choice.Footer]>([
  ["no credential at all: a key is required", {}, "", true, false, { kind: "key", label: "API key", submit: "Use model" }],
  ["a planet credential: the planet's is used", { credentials: { openrouter: true } }, "", false, true, { kind: "credential", text: "Planet credential" }],
  [
    "a planet credential with a typed key: the key wins",
    { credentials: { openrouter: true } },
    "sk-1",
    false,
    false,
    { kind: "credential", text: "Planet credential" },
  ],
  [
    "a session credential for the shown provider",
    { hasSavedCredential: true, selection: sel("openrouter"), credentials: { openrouter: true } },
    "",
    false,
    false,
    { kind: "credential", text: "Session credential" },
  ],
  [
    "a session credential of another provider does not count",
    { hasSavedCredential: true, selection: sel("openai") },
    "",
    true,
    false,
    { kind: "key", label: "API key", submit: "Use model" },
  ],
  ["defaults only never asks for a key", { defaultsOnly: true }, "", false, false, { kind: "defaults" }],
])("%s", (_name, patch, typedKey, required, planet, foot) => {
  const f = facts(patch);
  expect(choice.keyRequired(f)).toBe(required);
  expect(choice.usePlanetCredential(f, typedKey)).toBe(planet);
  expect(choice.footer(f, false, "m", false)).toEqual(foot);
});

test("the key form's words: optional override, a model to select, saving", () => {
  const held = facts({ credentials: { openrouter: true } });
  expect(choice.footer(held, true, "m", false)).toEqual({ kind: "key", label: "API key override, optional", submit: "Use model" });
  expect(choice.footer(facts(), false, "", false)).toMatchObject({ submit: "Select a model above" });
  expect(choice.footer(facts(), false, "m", true)).toMatchObject({ submit: "Saving…" });
  expect(choice.footer(held, false, "m", true)).toEqual({ kind: "credential", text: "Saving…" });
});

test.each<[string, string, string, boolean, boolean, boolean]>([
  ["model and credential", "m", "", false, false, true],
  ["no model", "", "", false, false, false],
  ["saving", "m", "", true, false, false],
  ["disabled", "m", "", false, true, false],
])("can choose with a credential: %s", (_name, model, key, saving, disabled, ok) => {
  expect(choice.canChoose(facts({ credentials: { openrouter: true } }), model, key, saving, disabled)).toBe(ok);
});

test("without a credential a choice needs a typed key, which goes along in the profile", () => {
  expect(choice.canChoose(facts(), "m", "", false, false)).toBe(false);
  expect(choice.canChoose(facts(), "m", "sk", false, false)).toBe(true);
  expect(choice.chosenProfile("openai", "m", "sk")).toEqual({ provider: "openai", model: "m", apiKey: "sk" });
  expect(choice.chosenProfile("openai", "m", "")).toEqual({ provider: "openai", model: "m" });
});

test("the list filter matches the trimmed, lower-cased search in name or id", () => {
  const models = [
    { id: "m-large", name: "Model Large" },
    { id: "router/fast", name: "Quick" },
  ];
  expect(choice.filterModels(models, "  LARGE ").map((m) => m.id)).toEqual(["m-large"]);
  expect(choice.filterModels(models, "router").map((m) => m.id)).toEqual(["router/fast"]);
  expect(choice.filterModels(models, "")).toEqual(models);
  expect(choice.filterModels(models, "zzz")).toEqual([]);
});

test.each<[boolean, boolean, boolean, string]>([
  [true, false, false, "Loading models…"],
  [false, true, false, "Models unavailable"],
  [false, true, true, "No models match your search."],
  [false, false, true, "No models match your search."],
])("empty text (loading %s, failed %s, list %s)", (loading, failed, list, text) => {
  expect(choice.emptyText(loading, failed, list)).toBe(text);
});

test("the trigger's label and hint", () => {
  expect(choice.triggerLabel(undefined)).toBe("Choose model");
  expect(choice.triggerLabel({ provider: "openai", model: "m-large" })).toBe("Model: m-large");
  expect(choice.triggerHint(true)).toBe("Models can be changed between turns when connected.");
  expect(choice.triggerHint(false)).toBe("Choose a model");
});
