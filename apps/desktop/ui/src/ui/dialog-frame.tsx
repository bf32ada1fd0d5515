/**
 * The modal frame of every dialog: a backdrop, a header with the title and
 * a close button, an optional description and the content. It closes by
 * its close button, Escape or a click outside, but never while busy. A
 * dialog without a visible header (the command palette) keeps its title as
 * its accessible name and closes by Escape or a click outside.
 */
import type { ReactNode } from "react";
import { Dialog, VisuallyHidden } from "radix-ui";
import { X } from "lucide-react";
import { IconButton } from "./button";
import { cx } from "./class-names";

const FOCUSABLE = ":is(input, textarea, select, button, [href], [tabindex]):not([disabled], [tabindex='-1'])";

export interface DialogFrameProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: string;
  description?: ReactNode;
  /** While a request of the dialog runs: it cannot be closed. */
  busy?: boolean;
  /** No header shows: the title only names the dialog, and there is no close button. */
  headerHidden?: boolean;
  className?: string;
  children?: ReactNode;
}

export function DialogFrame({ open, onOpenChange, title, description, busy = false, headerHidden = false, className, children }: DialogFrameProps) {
  const hold = (event: Event) => {
    if (busy) event.preventDefault();
  };
  // Focus starts in the content, not on the close button (whose tooltip
  // would open and take the first Escape).
  const focusContent = (event: Event) => {
    const content = event.currentTarget as HTMLElement | null;
    const first = content?.querySelector<HTMLElement>(`.v1-dialog-body ${FOCUSABLE}`);
    event.preventDefault();
    (first ?? content)?.focus();
  };
  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next && busy) return;
        onOpenChange(next);
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="v1-dialog-backdrop" />
        <Dialog.Content
          className={cx("v1-dialog", className)}
          data-busy={busy ? "true" : undefined}
          onOpenAutoFocus={focusContent}
          onEscapeKeyDown={hold}
          onPointerDownOutside={hold}
          onInteractOutside={hold}
          {...(description === undefined ? { "aria-describedby": undefined } : {})}
        >
          {headerHidden ? (
            <VisuallyHidden.Root asChild>
              <Dialog.Title>{title}</Dialog.Title>
            </VisuallyHidden.Root>
          ) : (
            <header className="v1-dialog-header">
              <Dialog.Title className="v1-dialog-title">{title}</Dialog.Title>
              <Dialog.Close asChild>
                <IconButton label={`Close ${title.toLowerCase()}`} icon={<X size={16} aria-hidden />} disabled={busy} />
              </Dialog.Close>
            </header>
          )}
          {description !== undefined && (
            <Dialog.Description className="v1-dialog-description">{description}</Dialog.Description>
          )}
          <div className="v1-dialog-body">{children}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
