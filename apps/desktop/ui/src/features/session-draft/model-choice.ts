/**
 * The model picker's rules as plain functions: which provider shows first,
 * when a key is required, which credential a choice uses, the list filter
 * and the footer's words. The picker view only wires them to its state.
 */
import { PROVIDERS, type ModelEntry, type ModelProfile, type Provider } from "../../records/planet-records";

export const PROVIDER_LABELS: Record<Provider, string> = {
  openrouter: "OpenRouter",
  openai: "OpenAI",
  anthropic: "Anthropic",
};

export type Credentials = Readonly<Record<string, boolean>>;

const holds = (credentials: Credentials, provider: Provider) => credentials[provider] === true;

/** The selection's provider, else the first one the planet holds a credential for, else the first. */
export function initialProvider(selection: ModelProfile | undefined, credentials: Credentials): Provider {
  if (selection) return selection.provider;
  return PROVIDERS.find((p) => holds(credentials, p)) ?? PROVIDERS[0];
}

export interface PickerFacts {
  selection: ModelProfile | undefined;
  credentials: Credentials;
  hasSavedCredential: boolean;
  defaultsOnly: boolean;
  /** The provider shown. */
  provider: Provider;
}

/** The session already holds a credential for the provider shown. */
export function sessionCredential(f: PickerFacts): boolean {
  return f.hasSavedCredential && f.selection?.provider === f.provider;
}

export function keyRequired(f: PickerFacts): boolean {
  return !f.defaultsOnly && !sessionCredential(f) && !holds(f.credentials, f.provider);
}

/** The choice uses the planet's credential: no key typed, none saved with the session, one held by the planet. */
export function usePlanetCredential(f: PickerFacts, typedKey: string): boolean {
  return typedKey === "" && !sessionCredential(f) && holds(f.credentials, f.provider);
}

/** A choice can be made: a model, and a key when one is required. */
export function canChoose(f: PickerFacts, model: string, typedKey: string, saving: boolean, disabled: boolean): boolean {
  return !saving && !disabled && model !== "" && !(keyRequired(f) && typedKey === "");
}

/** The profile a choice hands on; the key only when one is typed. */
export function chosenProfile(provider: Provider, model: string, typedKey: string): ModelProfile {
  return typedKey === "" ? { provider, model } : { provider, model, apiKey: typedKey };
}

/** Models whose lower-cased name or id contains the trimmed, lower-cased search. */
export function filterModels(models: readonly ModelEntry[], search: string): ModelEntry[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return [...models];
  return models.filter((m) => m.name.toLowerCase().includes(needle) || m.id.toLowerCase().includes(needle));
}

/** The list's text when no row shows. */
export function emptyText(loading: boolean, failed: boolean, hasList: boolean): string {
  if (loading) return "Loading models…";
  if (failed && !hasList) return "Models unavailable";
  return "No models match your search.";
}

export type Footer =
  | { kind: "defaults" }
  | { kind: "key"; label: string; submit: string }
  | { kind: "credential"; text: string };

/** The footer: the defaults note, the key form, or the credential in use. */
export function footer(f: PickerFacts, keyEntryOpen: boolean, model: string, saving: boolean): Footer {
  if (f.defaultsOnly) return { kind: "defaults" };
  if (keyRequired(f) || keyEntryOpen) {
    return {
      kind: "key",
      label: keyRequired(f) ? "API key" : "API key override, optional",
      submit: saving ? "Saving…" : model === "" ? "Select a model above" : "Use model",
    };
  }
  return { kind: "credential", text: saving ? "Saving…" : sessionCredential(f) ? "Session credential" : "Planet credential" };
}

/** The trigger's accessible label. */
export function triggerLabel(selection: ModelProfile | undefined): string {
  return selection ? `Model: ${selection.model}` : "Choose model";
}

export function triggerHint(disabled: boolean): string {
  return disabled ? "Models can be changed between turns when connected." : "Choose a model";
}
