// @vitest-environment node
import { describe, expect, test, vi } from "vitest";
import { deferred, type Deferred } from "../../../test/unit/deferred";
import type { ModelEntry, ModelProfile, Provider } from "../../records/planet-records";
import { ModelListCache } from "./model-list-cache";
import { ModelPickerController, type ModelPickerInputs } from "./model-picker-controller";

const OPENAI: ModelEntry[] = [
  { id: "m-large", name: "Model Large" },
  { id: "m-small", name: "Model Small" },
];
const ANTHROPIC: ModelEntry[] = [{ id: "a-deep", name: "Deep Model" }];

/** Every promise chain started so far has run. */
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A picker whose list loads answer only when the test says so. */
function setup(patch: Partial<ModelPickerInputs> = {}) {
  const loads: { provider: Provider; answer: Deferred<ModelEntry[]> }[] = [];
  const loadModels = vi.fn((provider: Provider) => {
    const answer = deferred<ModelEntry[]>();
    loads.push({ provider, answer });
    return answer.promise;
  });
  const onChoose = vi.fn(async (_profile: ModelProfile, _usePlanetCredential: boolean) => {});
  const onBusy = vi.fn();
  const inputs: ModelPickerInputs = {
    selection: undefined,
    credentials: {},
    disabled: false,
    hasSavedCredential: false,
    defaultsOnly: false,
    loadModels,
    onBusy,
    onChoose,
    cache: new ModelListCache(),
    ...patch,
  };
  const picker = new ModelPickerController(inputs);
  return { picker, inputs, loads, loadModels, onChoose, onBusy, state: () => picker.store.getState() };
}

describe("lists", () => {
  test("opening shows the cached list while the provider's list loads; a failure keeps it beside its text", async () => {
    const cache = new ModelListCache();
    cache.set("openai", OPENAI);
    const { picker, loads, state } = setup({ credentials: { openai: true }, cache });
    picker.setOpen(true);
    expect(state()).toMatchObject({ open: true, provider: "openai", models: OPENAI, loading: true });
    loads[0]!.answer.reject(new Error("planet request failed: provider down"));
    await settled();
    expect(state()).toMatchObject({ models: OPENAI, loading: false, error: "planet request failed: provider down" });
  });

  test("only the latest load publishes: a provider shown before answers late and changes nothing", async () => {
    const { picker, loads, inputs, state } = setup({ credentials: { openai: true } });
    picker.setOpen(true);
    expect(picker.switchProvider("anthropic")).toBe(true);
    expect(loads.map((l) => l.provider)).toEqual(["openai", "anthropic"]);
    loads[1]!.answer.resolve(ANTHROPIC);
    await settled();
    expect(state()).toMatchObject({ provider: "anthropic", models: ANTHROPIC, loading: false });

    loads[0]!.answer.resolve(OPENAI);
    await settled();
    expect(state()).toMatchObject({ models: ANTHROPIC, loading: false, error: undefined });
    // The late list still fills the cache for the next opening.
    expect(inputs.cache.get("openai")).toBe(OPENAI);

    picker.switchProvider("openai");
    loads[2]!.answer.reject(new Error("down"));
    picker.switchProvider("anthropic");
    await settled();
    expect(state().error).toBeUndefined();
    expect(state().loading).toBe(true);
  });

  test("a list loads once per opening, and again when the loader changes while open", () => {
    const { picker, inputs, loadModels } = setup();
    picker.update({ ...inputs });
    expect(loadModels).not.toHaveBeenCalled();
    picker.setOpen(true);
    picker.setSearch("x");
    picker.update({ ...inputs });
    expect(loadModels).toHaveBeenCalledTimes(1);

    const other = vi.fn(async () => OPENAI);
    picker.update({ ...inputs, loadModels: other });
    expect(other).toHaveBeenCalledWith("openrouter");
    expect(picker.store.getState().search).toBe("");

    picker.setOpen(false);
    picker.update({ ...inputs });
    picker.setOpen(true);
    expect(loadModels).toHaveBeenCalledTimes(2);
  });

  test("Enter in the search picks the first model shown, and nothing when none is", async () => {
    const { picker, loads, onChoose, state } = setup({ credentials: { openai: true } });
    picker.setOpen(true);
    loads[0]!.answer.resolve(OPENAI);
    await settled();
    picker.setSearch("nothing");
    expect(picker.pickFirstShown()).toBe(false);
    picker.setSearch(" SMALL");
    expect(picker.pickFirstShown()).toBe(true);
    expect(state().model).toBe("m-small");
    expect(onChoose).toHaveBeenCalledWith({ provider: "openai", model: "m-small" }, true);
  });
});

describe("choices", () => {
  test("with a planet credential a pick chooses at once; busy while it is handed on, then closed", async () => {
    const answer = deferred<void>();
    const onChoose = vi.fn(() => answer.promise);
    const { picker, onBusy, state } = setup({ credentials: { openai: true }, onChoose });
    picker.setOpen(true);
    picker.pick("m-large");
    expect(onChoose).toHaveBeenCalledWith({ provider: "openai", model: "m-large" }, true);
    expect(state()).toMatchObject({ saving: true, open: true });
    expect(onBusy.mock.calls).toEqual([[true]]);
    // Neither a close nor a second choice while it is handed on.
    picker.setOpen(false);
    picker.pick("m-small");
    expect(state().open).toBe(true);
    expect(onChoose).toHaveBeenCalledTimes(1);

    answer.resolve();
    await settled();
    expect(state()).toMatchObject({ saving: false, open: false });
    expect(onBusy.mock.calls).toEqual([[true], [false]]);
  });

  test("without a credential a pick only marks; the key form chooses with the typed key", async () => {
    const { picker, onChoose, state } = setup();
    picker.setOpen(true);
    picker.switchProvider("openai");
    picker.pick("m-large");
    expect(onChoose).not.toHaveBeenCalled();
    await picker.submitKey();
    expect(onChoose).not.toHaveBeenCalled();
    picker.setTypedKey("sk-typed");
    await picker.submitKey();
    expect(onChoose).toHaveBeenCalledWith({ provider: "openai", model: "m-large", apiKey: "sk-typed" }, false);
    expect(state()).toMatchObject({ open: false, typedKey: "" });
  });

  test("the key form opened beside a credential holds the pick until submitted; a refusal stays open with its text", async () => {
    const onChoose = vi.fn(async () => {
      throw new Error("planet request failed: stale lease");
    });
    const { picker, state } = setup({ credentials: { anthropic: true }, onChoose });
    picker.setOpen(true);
    picker.openKeyEntry();
    picker.pick("a-deep");
    expect(onChoose).not.toHaveBeenCalled();
    picker.setTypedKey("sk-override");
    await picker.submitKey();
    expect(onChoose).toHaveBeenCalledWith({ provider: "anthropic", model: "a-deep", apiKey: "sk-override" }, false);
    expect(state()).toMatchObject({ open: true, saving: false, error: "planet request failed: stale lease", typedKey: "sk-override" });
  });
});

describe("opening and closing", () => {
  test("a disabled picker does not open, and becoming disabled closes it and drops the typed key", () => {
    const { picker, inputs, state } = setup({ disabled: true });
    picker.setOpen(true);
    expect(state().open).toBe(false);
    picker.update({ ...inputs, disabled: false });
    picker.setOpen(true);
    picker.setTypedKey("sk-typed");
    picker.update({ ...inputs, disabled: true });
    expect(state()).toMatchObject({ open: false, typedKey: "" });
  });

  test("opening again starts at the selection, with the key form closed and the search cleared", () => {
    const selection: ModelProfile = { provider: "anthropic", model: "a-deep" };
    const { picker, state } = setup({ selection, hasSavedCredential: true });
    picker.setOpen(true);
    picker.switchProvider("openai");
    expect(state().model).toBe("");
    picker.switchProvider("anthropic");
    picker.openKeyEntry();
    picker.pick("a-other");
    picker.setSearch("zzz");
    picker.setOpen(false);

    picker.setOpen(true);
    expect(state()).toMatchObject({ provider: "anthropic", model: "a-deep", keyEntryOpen: false, search: "", open: true });
  });

  test("switching to another provider clears the mark, key and search; the shown one is no switch", () => {
    const { picker, state } = setup({ selection: { provider: "openai", model: "m-large" }, credentials: { openai: true } });
    picker.setOpen(true);
    expect(picker.switchProvider("openai")).toBe(false);
    picker.setTypedKey("sk");
    picker.setSearch("large");
    expect(picker.switchProvider("openrouter")).toBe(true);
    expect(state()).toMatchObject({ provider: "openrouter", model: "", typedKey: "", search: "" });
    picker.switchProvider("openai");
    expect(state().model).toBe("");
  });
});
