/**
 * The command palette over the shell's commands, and the window's keyboard
 * shortcuts. The palette mounts only while open, so each opening starts
 * with an empty query.
 */
import { useEffect, useMemo, useRef } from "react";
import { CommandPalette } from "../../ui/command-palette";
import { shellCommands, type ShellCommandActions, type ShellCommandState } from "./shell-commands";
import { handleShortcut } from "./shortcuts";

export interface CommandsHostProps {
  state: ShellCommandState;
  actions: ShellCommandActions;
  open: boolean;
  setOpen(open: boolean): void;
  startNewSessionSkippingChooser(): void;
}

export function CommandsHost({ state, actions, open, setOpen, startNewSessionSkippingChooser }: CommandsHostProps) {
  const commands = useMemo(() => shellCommands(state, actions), [state, actions]);
  const latest = useRef({ state, commands, setOpen, startNewSessionSkippingChooser });
  latest.current = { state, commands, setOpen, startNewSessionSkippingChooser };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const acted = handleShortcut(event, {
        dialogOpen: () => document.querySelector("[role='dialog']") !== null,
        openPalette: () => latest.current.setOpen(true),
        canStartNewSession: () => latest.current.state.hasOverview && latest.current.state.free,
        startNewSessionSkippingChooser: () => latest.current.startNewSessionSkippingChooser(),
        runCommand: (id) => {
          const command = latest.current.commands.find((c) => c.id === id);
          if (!command) return false;
          void command.run();
          return true;
        },
      });
      if (acted) event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return open ? <CommandPalette open onOpenChange={setOpen} commands={commands} /> : null;
}
