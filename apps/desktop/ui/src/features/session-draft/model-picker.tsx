/**
 * The model picker: a quiet trigger and a popover above it with the
 * providers, the searchable model list and a footer for the credential
 * (or a key). Used by the composer, the new-session draft and the project
 * settings (defaults only). Its state and rules are the framework-free
 * `ModelPickerController`; this view renders it. A typed key lives in that
 * controller's memory only.
 */
import { useId, useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { useStore } from "zustand";
import { Popover } from "radix-ui";
import { Check, ChevronDown, Cpu, X } from "lucide-react";
import { PROVIDERS, type ModelEntry, type ModelProfile, type Provider } from "../../records/planet-records";
import { Button, IconButton } from "../../ui/button";
import * as choice from "./model-choice";
import { modelListCache, type ModelListCache } from "./model-list-cache";
import { ModelPickerController, pickerFacts, shownModels, type ModelPickerInputs } from "./model-picker-controller";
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
  const { selection, disabled } = props;
  const inputs: ModelPickerInputs = {
    selection,
    credentials: props.credentials,
    disabled,
    hasSavedCredential: props.hasSavedCredential ?? false,
    defaultsOnly: props.defaultsOnly ?? false,
    loadModels: props.loadModels,
    onBusy: props.onBusy,
    onChoose: props.onChoose,
    cache: props.cache ?? modelListCache,
  };
  const [picker] = useState(() => new ModelPickerController(inputs));
  // Before any event can reach the picker, it holds this render's inputs.
  useLayoutEffect(() => picker.update(inputs));
  const state = useStore(picker.store);
  const { open, provider, model, typedKey, keyEntryOpen, search, error, loading, models, saving } = state;
  const searchField = useRef<HTMLInputElement>(null);
  const titleId = useId();

  const facts = pickerFacts(inputs, provider);
  const keyRequired = choice.keyRequired(facts);
  const switchProvider = (next: Provider) => {
    if (picker.switchProvider(next)) searchField.current?.focus();
  };
  const shown = shownModels(state);
  const first = shown[0]?.id;
  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing && picker.pickFirstShown()) event.preventDefault();
  };
  const submitKey = (event: FormEvent) => {
    event.preventDefault();
    void picker.submitKey();
  };
  const foot = choice.footer(facts, keyEntryOpen, model, saving);

  return (
    <Popover.Root open={open} onOpenChange={(next) => picker.setOpen(next)}>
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
              onChange={(event) => picker.setSearch(event.target.value)}
              onKeyDown={onSearchKey}
            />
            <IconButton label="Close model picker" icon={<X size={14} aria-hidden />} onClick={() => picker.setOpen(false)} />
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
                  onClick={() => picker.pick(m.id)}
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
                    onChange={(event) => picker.setTypedKey(event.target.value)}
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
                <Button variant="quiet" onClick={() => picker.openKeyEntry()}>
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
