/**
 * A project's settings: its name and the default model of new sessions.
 * Saving posts both; the dialog cannot be closed while it saves.
 */
import { useRef, useState, type ReactNode } from "react";
import { errorText } from "../../api/error-text";
import type { ModelProfile, Project } from "../../records/planet-records";
import { Button } from "../../ui/button";
import { DialogFrame } from "../../ui/dialog-frame";

export const PROJECT_NAME_MAX = 120;

export interface DefaultModelSlot {
  value: ModelProfile | null;
  /** A choice sets the default to {provider, model}. */
  onChoose(profile: ModelProfile): void;
  disabled: boolean;
}

export interface ProjectSettingsDialogProps {
  project: Project;
  planetName: string;
  save(projectId: string, name: string, defaultModel: ModelProfile | null): Promise<void>;
  onClose(): void;
  /** The model picker in defaults-only mode. */
  renderModelPicker?(slot: DefaultModelSlot): ReactNode;
}

export function ProjectSettingsDialog({ project, planetName, save, onClose, renderModelPicker }: ProjectSettingsDialogProps) {
  const [name, setName] = useState(project.name);
  const [defaultModel, setDefaultModel] = useState<ModelProfile | null>(
    project.defaultModel && { provider: project.defaultModel.provider, model: project.defaultModel.model },
  );
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const [error, setError] = useState<string>();

  const submit = async () => {
    if (savingRef.current || name.trim() === "") return;
    savingRef.current = true;
    setSaving(true);
    setError(undefined);
    try {
      await save(project.id, name, defaultModel);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  return (
    <DialogFrame
      open
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      title="Project settings"
      description="Defaults apply to new sessions. Existing sessions keep their settings."
      busy={saving}
      className="v1-project-settings"
    >
      <form
        className="v1-form"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <label className="v1-field">
          <span className="v1-field-label">Project name</span>
          <input
            className="v1-text-input"
            type="text"
            required
            maxLength={PROJECT_NAME_MAX}
            autoComplete="off"
            value={name}
            disabled={saving}
            onChange={(event) => setName(event.target.value)}
          />
        </label>
        <p className="v1-field-note">
          Origin folder on {planetName} <code className="v1-path">{project.originPath}</code>
        </p>
        <div className="v1-field">
          <span className="v1-field-label">Default model</span>
          <div className="v1-default-model">
            {renderModelPicker ? (
              renderModelPicker({ value: defaultModel, onChoose: (p) => setDefaultModel({ provider: p.provider, model: p.model }), disabled: saving })
            ) : (
              <span className="v1-default-model-text">{defaultModel ? `${defaultModel.provider} · ${defaultModel.model}` : "None"}</span>
            )}
            {defaultModel !== null && (
              <Button variant="quiet" disabled={saving} onClick={() => setDefaultModel(null)}>
                Clear default
              </Button>
            )}
          </div>
        </div>
        {error !== undefined && (
          <p className="v1-form-error" role="alert">
            {error}
          </p>
        )}
        <div className="v1-form-actions">
          <Button type="submit" variant="primary" disabled={saving || name.trim() === ""}>
            {saving ? "Saving…" : "Save project"}
          </Button>
        </div>
      </form>
    </DialogFrame>
  );
}
