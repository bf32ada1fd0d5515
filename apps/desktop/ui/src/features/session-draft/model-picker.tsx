/**
 * The model picker: a quiet trigger and a popover above it with the
 * providers, the searchable model list and a footer for the credential
 * (or a key). Used by the composer, the new-session draft and the project
 * settings (defaults only). A typed key lives in this view's state only.
 */
import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { Popover } from "radix-ui";
import { Check, ChevronDown, Cpu, X } from "lucide-react";
import { errorText } from "../../api/error-text";
import { PROVIDERS, type ModelEntry, type ModelProfile, type Provider } from "../../records/planet-records";
import { Button, IconButton } from "../../ui/button";
import * as choice from "./model-choice";
import { modelListCache, type ModelListCache } from "./model-list-cache";
import "./session-draft.css";

export interface ModelPickerProps {
  selection: ModelProfile | undefined;
  credentials: choice.Credentials;
  disabled: boolean;
  hasSavedCredential?: boolean;
  defaultsOnly?: boolean;
  loadModels(provider: Provider): Promise<ModelEntry[]>;
  onBusy?(busy: boolean): void;
  /** The choice; a rejection is shown in the picker, which stays open. */
  onChoose(profile: ModelProfile, usePlanetCredential: boolean): Promise<void> | void;
  cache?: ModelListCache;
}

export function ModelPicker(props: ModelPickerProps) {
  const { selection, credentials, disabled, loadModels, onBusy, onChoose } = props;
  const cache = props.cache ?? modelListCache;
  const [open, setOpen] = useState(false);
  const [provider, setProvider] = useState<Provider>(() => choice.initialProvider(selection, credentials));
  const [model, setModel] = useState(selection?.model ?? "");
  const [typedKey, setTypedKey] = useState("");
  const [keyEntryOpen, setKeyEntryOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [error, setError] = useState<string>();
  const [loading, setLoading] = useState(false);
  const [models, setModels] = useState<readonly ModelEntry[]>();
  const [saving, setSaving] = useState(false);
  const request = useRef(0);
  const searchField = useRef<HTMLInputElement>(null);
  const titleId = useId();

  const facts: choice.PickerFacts = {
    selection,
    credentials,
    hasSavedCredential: props.hasSavedCredential ?? false,
    defaultsOnly: props.defaultsOnly ?? false,
    provider,
  };
  const keyRequired = choice.keyRequired(facts);

  const close = () => {
    setOpen(false);
    setTypedKey("");
  };

  // Becoming disabled closes the picker.
  useEffect(() => {
    if (disabled) close();
  }, [disabled]);

  // While open, each shown provider loads its list; the cached one shows meanwhile.
  useEffect(() => {
    if (!open) return;
    const run = ++request.current;
    setModels(cache.get(provider));
    setSearch("");
    setError(undefined);
    setLoading(true);
    loadModels(provider).then(
      (list) => {
        cache.set(provider, list);
        if (request.current === run) setModels(list);
      },
      (failure: unknown) => {
        if (request.current === run) setError(errorText(failure));
      },
    ).finally(() => {
      if (request.current === run) setLoading(false);
    });
  }, [open, provider, cache, loadModels]);

  const onOpenChange = (next: boolean) => {
    if (!next) {
      if (!saving) close();
      return;
    }
    if (saving || disabled) return;
    if (selection) setProvider(selection.provider);
    setModel(selection?.model ?? "");
    setKeyEntryOpen(false);
    setSearch("");
    setError(undefined);
    setOpen(true);
  };

  const choose = async (chosen: string) => {
    if (!choice.canChoose(facts, chosen, typedKey, saving, disabled)) return;
    setSaving(true);
    onBusy?.(true);
    setError(undefined);
    try {
      await onChoose(choice.chosenProfile(provider, chosen, typedKey), choice.usePlanetCredential(facts, typedKey));
      setTypedKey("");
      setOpen(false);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
      onBusy?.(false);
    }
  };

  const pick = (id: string) => {
    setModel(id);
    if (!keyRequired && !keyEntryOpen) void choose(id);
  };

  const switchProvider = (next: Provider) => {
    if (next === provider) return;
    if (next !== selection?.provider) setModel("");
    setProvider(next);
    setTypedKey("");
    setSearch("");
    searchField.current?.focus();
  };

  const shown = choice.filterModels(models ?? [], search);
  const first = shown[0]?.id;
  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing && first !== undefined) {
      event.preventDefault();
      pick(first);
    }
  };
  const submitKey = (event: FormEvent) => {
    event.preventDefault();
    void choose(model);
  };
  const foot = choice.footer(facts, keyEntryOpen, model, saving);

  return (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      <Popover.Trigger asChild>
        <Button
          variant="quiet"
          className="v1-model-trigger"
          disabled={disabled}
          aria-label={choice.triggerLabel(selection)}
          title={choice.triggerHint(disabled)}
        >
          <Cpu size={14} aria-hidden />
          <span className="v1-model-trigger-text">{selection?.model ?? "Choose model"}</span>
          <ChevronDown size={12} aria-hidden />
        </Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="v1-menu v1-model-picker"
          side="top"
          align="start"
          sideOffset={12}
          aria-labelledby={titleId}
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            searchField.current?.focus();
          }}
        >
          <h2 id={titleId} className="v1-visually-hidden">
            Choose a model
          </h2>
          <div className="v1-model-search">
            <input
              ref={searchField}
              className="v1-model-search-input"
              aria-label="Search models"
              placeholder="Search models…"
              disabled={saving}
              value={search}
              onChange={(event) => setSearch(event.target.value)}
              onKeyDown={onSearchKey}
            />
            <IconButton label="Close model picker" icon={<X size={14} aria-hidden />} onClick={() => onOpenChange(false)} />
          </div>
          <div className="v1-model-providers" role="group" aria-label="Provider">
            {PROVIDERS.map((p) => (
              <Button
                key={p}
                variant="quiet"
                className="v1-model-provider"
                aria-pressed={p === provider}
                onClick={() => switchProvider(p)}
              >
                {choice.PROVIDER_LABELS[p]}
              </Button>
            ))}
          </div>
          <div className="v1-model-list" role="listbox" aria-label="Models">
            {shown.length === 0 ? (
              <p className="v1-model-empty">{choice.emptyText(loading, error !== undefined, models !== undefined)}</p>
            ) : (
              shown.map((m) => (
                <div
                  key={m.id}
                  role="option"
                  tabIndex={-1}
                  className="v1-model-row"
                  aria-selected={m.id === model}
                  data-highlighted={m.id === first ? "true" : undefined}
                  onClick={() => pick(m.id)}
                >
                  <span className="v1-model-name">{m.name}</span>
                  <span className="v1-model-id">{m.id}</span>
                  {m.id === model && <Check className="v1-model-check" size={14} aria-hidden />}
                </div>
              ))
            )}
          </div>
          {error !== undefined && (
            <p className="v1-model-error" role="alert">
              {error}
            </p>
          )}
          <div className="v1-model-footer">
            {foot.kind === "defaults" && <span>Default for new sessions</span>}
            {foot.kind === "key" && (
              <form className="v1-model-key" onSubmit={submitKey}>
                <label className="v1-model-key-label">
                  <span>{foot.label}</span>
                  <input
                    type="password"
                    autoComplete="off"
                    className="v1-model-key-input"
                    required={keyRequired}
                    value={typedKey}
                    onChange={(event) => setTypedKey(event.target.value)}
                  />
                </label>
                <Button
                  type="submit"
                  variant="primary"
                  disabled={saving || model === "" || (keyRequired && typedKey === "")}
                >
                  {foot.submit}
                </Button>
              </form>
            )}
            {foot.kind === "credential" && (
              <>
                <span>{foot.text}</span>
                <Button variant="quiet" onClick={() => setKeyEntryOpen(true)}>
                  API key
                </Button>
              </>
            )}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
