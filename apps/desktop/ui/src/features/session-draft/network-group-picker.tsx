/**
 * Which moons the draft's moon may talk to: isolated, or a session group
 * shared with other sessions (or a new one). The choice is saved into the
 * draft; a group is a random UUID made once when created.
 */
import { useState, type FormEvent } from "react";
import { Popover } from "radix-ui";
import { Network } from "lucide-react";
import type { PlanetOverview } from "../../records/planet-records";
import { Button, IconButton } from "../../ui/button";
import { groupOptions } from "./draft-start";

// No group id can hold a NUL character.
const CREATE = "\u0000create";

export interface NetworkGroupPickerProps {
  overview: PlanetOverview;
  /** The draft's group (empty = isolated). */
  group: string;
  disabled: boolean;
  onSave(group: string): void;
  uuid?: () => string;
}

export function NetworkGroupPicker({ overview, group, disabled, onSave, uuid }: NetworkGroupPickerProps) {
  const [open, setOpen] = useState(false);
  const [choice, setChoice] = useState(group);
  const options = groupOptions(overview, choice);
  const onOpenChange = (next: boolean) => {
    if (next && disabled) return;
    if (next) setChoice(group);
    setOpen(next);
  };
  const save = (event: FormEvent) => {
    event.preventDefault();
    onSave(choice);
    setOpen(false);
  };
  return (
    <Popover.Root open={open && !disabled} onOpenChange={onOpenChange}>
      <Popover.Trigger asChild>
        <IconButton label="Zuzi communication" icon={<Network size={14} aria-hidden />} disabled={disabled} />
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="v1-menu v1-group-picker" side="bottom" align="start" sideOffset={8} aria-label="Zuzi communication">
          <form onSubmit={save}>
            <label className="v1-group-label">
              <span>Zuzi communication</span>
              <select
                value={choice}
                onChange={(event) =>
                  setChoice(event.target.value === CREATE ? (uuid ?? (() => crypto.randomUUID()))() : event.target.value)
                }
              >
                {options.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
                <option value={CREATE}>Create a session group</option>
              </select>
            </label>
            <Button type="submit" variant="primary">
              Save communication settings
            </Button>
          </form>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
