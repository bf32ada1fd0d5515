/**
 * The model picker's state and transitions, without React: whether it is
 * open, the provider and model shown, the typed key, the search, the list
 * (the cached one while the provider's list loads) and a choice being
 * saved. The view renders `store` and hands its host's latest inputs to
 * `update`; every transition reads those, so a changed selection or
 * credential counts at once.
 *
 * A list loads when the picker opens, and again when the provider, the
 * loader or the cache changes while it is open. Only the latest load may
 * publish: the late answer of a provider shown before changes nothing. A
 * typed key is held here in memory, never stored, and goes when the picker
 * closes.
 */
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../api/error-text";
import type { ModelEntry, ModelProfile, Provider } from "../../records/planet-records";
import * as choice from "./model-choice";
import type { ModelListCache } from "./model-list-cache";

/** What the picker's host hands it, read afresh by every transition. */
export interface ModelPickerInputs {
  selection: ModelProfile | undefined;
  credentials: choice.Credentials;
  disabled: boolean;
  hasSavedCredential: boolean;
  defaultsOnly: boolean;
  loadModels(provider: Provider): Promise<ModelEntry[]>;
  onBusy?(busy: boolean): void;
  /** The choice; a rejection is shown in the picker, which stays open. */
  onChoose(profile: ModelProfile, usePlanetCredential: boolean): Promise<void> | void;
  cache: ModelListCache;
}

export interface ModelPickerState {
  open: boolean;
  /** The provider shown. */
  provider: Provider;
  /** The model marked; empty when none. */
  model: string;
  typedKey: string;
  /** The key form shown although the planet or the session holds a credential. */
  keyEntryOpen: boolean;
  search: string;
  error?: string;
  loading: boolean;
  /** The provider's list: the cached one until its load answers; none before any. */
  models?: readonly ModelEntry[];
  /** A choice is being handed on; the picker stays as it is meanwhile. */
  saving: boolean;
}

/** The facts the picker's rules read: the host's inputs and the provider shown. */
export function pickerFacts(inputs: ModelPickerInputs, provider: Provider): choice.PickerFacts {
  return {
    selection: inputs.selection,
    credentials: inputs.credentials,
    hasSavedCredential: inputs.hasSavedCredential,
    defaultsOnly: inputs.defaultsOnly,
    provider,
  };
}

/** The models the list shows: the provider's list filtered by the search. */
export function shownModels(state: ModelPickerState): ModelEntry[] {
  return choice.filterModels(state.models ?? [], state.search);
}

interface LoadKey {
  provider: Provider;
  cache: ModelListCache;
  loadModels: ModelPickerInputs["loadModels"];
}

export class ModelPickerController {
  readonly store: StoreApi<ModelPickerState>;
  private inputs: ModelPickerInputs;
  /** Counts loads; an answer publishes only while its load is the latest. */
  private request = 0;
  /** What the shown list was loaded for; none while closed. */
  private loaded: LoadKey | undefined;

  constructor(inputs: ModelPickerInputs) {
    this.inputs = inputs;
    this.store = createStore<ModelPickerState>()(() => ({
      open: false,
      provider: choice.initialProvider(inputs.selection, inputs.credentials),
      model: inputs.selection?.model ?? "",
      typedKey: "",
      keyEntryOpen: false,
      search: "",
      loading: false,
      saving: false,
    }));
  }

  private get state(): ModelPickerState {
    return this.store.getState();
  }

  /** Applies a change of what the user sees, then loads the list it now needs. */
  private set(patch: Partial<ModelPickerState>): void {
    this.store.setState(patch);
    this.loadWhenNeeded();
  }

  /** The host's latest inputs; becoming disabled closes the picker. */
  update(inputs: ModelPickerInputs): void {
    const wasDisabled = this.inputs.disabled;
    this.inputs = inputs;
    if (inputs.disabled && !wasDisabled) this.close();
    else this.loadWhenNeeded();
  }

  /** Opens at the selection, unless saving or disabled; closes unless saving. */
  setOpen(open: boolean): void {
    const { saving } = this.state;
    if (!open) {
      if (!saving) this.close();
      return;
    }
    if (saving || this.inputs.disabled) return;
    const { selection } = this.inputs;
    this.set({
      ...(selection ? { provider: selection.provider } : {}),
      model: selection?.model ?? "",
      keyEntryOpen: false,
      search: "",
      error: undefined,
      open: true,
    });
  }

  /** Closes, dropping the typed key. */
  close(): void {
    this.set({ open: false, typedKey: "" });
  }

  /** Shows another provider, with a fresh key and search; false when it is the one shown. */
  switchProvider(provider: Provider): boolean {
    if (provider === this.state.provider) return false;
    const keepModel = provider === this.inputs.selection?.provider;
    this.set({ ...(keepModel ? {} : { model: "" }), provider, typedKey: "", search: "" });
    return true;
  }

  setSearch(search: string): void {
    this.set({ search });
  }

  setTypedKey(typedKey: string): void {
    this.set({ typedKey });
  }

  /** Shows the key form beside a credential the choice could use. */
  openKeyEntry(): void {
    this.set({ keyEntryOpen: true });
  }

  /** Marks a model; it is chosen at once when no key is needed and the key form is closed. */
  pick(model: string): void {
    this.set({ model });
    if (!choice.keyRequired(pickerFacts(this.inputs, this.state.provider)) && !this.state.keyEntryOpen) void this.choose(model);
  }

  /** Enter in the search: picks the first model shown; false when none is. */
  pickFirstShown(): boolean {
    const first = shownModels(this.state)[0];
    if (first === undefined) return false;
    this.pick(first.id);
    return true;
  }

  /** The key form's submit: chooses the marked model with the typed key. */
  submitKey(): Promise<void> {
    return this.choose(this.state.model);
  }

  /** Hands the choice on; it closes the picker once taken, and shows the failure otherwise. */
  async choose(model: string): Promise<void> {
    const { provider, typedKey, saving } = this.state;
    const facts = pickerFacts(this.inputs, provider);
    if (!choice.canChoose(facts, model, typedKey, saving, this.inputs.disabled)) return;
    const { onBusy, onChoose } = this.inputs;
    this.set({ saving: true, error: undefined });
    onBusy?.(true);
    try {
      await onChoose(choice.chosenProfile(provider, model, typedKey), choice.usePlanetCredential(facts, typedKey));
      this.close();
    } catch (failure) {
      this.set({ error: errorText(failure) });
    } finally {
      this.set({ saving: false });
      onBusy?.(false);
    }
  }

  /** Starts a load when the picker is open and its list was loaded for something else (or not at all). */
  private loadWhenNeeded(): void {
    const { open, provider } = this.state;
    if (!open) {
      this.loaded = undefined;
      return;
    }
    const { cache, loadModels } = this.inputs;
    const last = this.loaded;
    if (last && last.provider === provider && last.cache === cache && last.loadModels === loadModels) return;
    this.loaded = { provider, cache, loadModels };
    const run = ++this.request;
    this.store.setState({ models: cache.get(provider), search: "", error: undefined, loading: true });
    loadModels(provider)
      .then(
        (list) => {
          cache.set(provider, list);
          if (this.request === run) this.store.setState({ models: list });
        },
        (failure: unknown) => {
          if (this.request === run) this.store.setState({ error: errorText(failure) });
        },
      )
      .finally(() => {
        if (this.request === run) this.store.setState({ loading: false });
      });
  }
}
