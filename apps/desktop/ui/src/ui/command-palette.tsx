/**
 * One searchable list dialog for the command palette, the project chooser
 * and the folder picker: a combo box search field whose active row is its
 * active descendant, over a virtualised list of rows grouped by heading.
 * It hangs from near the top of the window without a visible header (its
 * title names it for assistive technology; Escape or a click outside closes
 * it). Closing is refused while busy; a row runs on the next animation
 * frame, after the dialog closed unless the row keeps it open.
 */
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, Check, CornerDownLeft, Search } from "lucide-react";
import { DialogFrame } from "./dialog-frame";
import { groupOf, headed, listHeight, LIST_MAX_PX, movedActive, rowHeight, visibleCommands, type PaletteCommand } from "./palette-list";
import "./command-palette.css";

export interface CommandPaletteProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  commands: readonly PaletteCommand[];
  title?: string;
  placeholder?: string;
  searchLabel?: string;
  emptyMessage?: string;
  /** The query, when the caller keeps it (told of each change). */
  query?: string;
  onQueryChange?(query: string): void;
  filtering?: boolean;
  busy?: boolean;
  footer?: ReactNode;
  /** Runs on the next animation frame (a test may run at once). */
  nextFrame?(run: () => void): void;
}

const animationFrame = (run: () => void) => {
  requestAnimationFrame(() => run());
};

export function CommandPalette({
  open,
  onOpenChange,
  commands,
  title = "Commands and sessions",
  placeholder = "Search commands, projects, and sessions…",
  searchLabel = "Find a command or session",
  emptyMessage = "No matching sessions or actions.",
  query: givenQuery,
  onQueryChange,
  filtering = true,
  busy = false,
  footer,
  nextFrame = animationFrame,
}: CommandPaletteProps) {
  const [ownQuery, setOwnQuery] = useState("");
  const query = givenQuery ?? ownQuery;
  const setQuery = (text: string) => {
    if (givenQuery === undefined) setOwnQuery(text);
    onQueryChange?.(text);
  };
  const rows = useMemo(() => visibleCommands(commands, query, filtering), [commands, query, filtering]);
  const [active, setActive] = useState(0);
  // The first row becomes active whenever the query changes.
  const [activeQuery, setActiveQuery] = useState(query);
  if (activeQuery !== query) {
    setActiveQuery(query);
    setActive(0);
  }
  const shown = rows.length === 0 ? -1 : Math.min(Math.max(active, 0), rows.length - 1);

  const listId = useId();
  const optionId = (index: number) => `${listId}-row-${index}`;
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => rowHeight(rows, i),
    getItemKey: (i) => rows[i]!.id,
    initialRect: { width: 520, height: LIST_MAX_PX },
    overscan: 8,
  });
  // Heights follow the rows exactly; a changed list measures anew.
  useEffect(() => virtual.measure(), [rows, virtual]);

  const run = (command: PaletteCommand | undefined) => {
    if (!command || busy) return;
    if (!command.keepOpen) onOpenChange(false);
    nextFrame(() => void command.run());
  };

  const move = (step: number) => {
    const next = movedActive(shown, step, rows.length);
    setActive(next);
    if (next >= 0) virtual.scrollToIndex(next, { align: step > 0 ? "end" : "start" });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      move(event.key === "ArrowDown" ? 1 : -1);
    } else if (event.key === "Enter") {
      event.preventDefault();
      run(rows[shown]);
    }
  };

  return (
    <DialogFrame open={open} onOpenChange={onOpenChange} title={title} busy={busy} headerHidden className="v1-palette">
      <div className="v1-palette-search-row">
        <Search className="v1-palette-search-icon" size={16} aria-hidden />
        <input
          className="v1-palette-search"
          type="text"
          role="combobox"
          aria-label={searchLabel}
          aria-expanded="true"
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={shown >= 0 ? optionId(shown) : undefined}
          placeholder={placeholder}
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={onKeyDown}
        />
      </div>
      {/* The search field's keys move through the rows; the list itself is a tab stop too, so a long one scrolls from the keyboard. */}
      <div className="v1-palette-scroller" ref={scroller} tabIndex={0} style={{ height: listHeight(rows) }}>
        <div role="listbox" id={listId} aria-label={title} className="v1-palette-list" style={{ height: virtual.getTotalSize() }}>
          {virtual.getVirtualItems().map((item) => {
            const command = rows[item.index]!;
            return (
              <div
                key={item.key}
                role="presentation"
                className="v1-palette-item"
                style={{ transform: `translateY(${item.start}px)`, height: item.size }}
              >
                {headed(rows, item.index) && (
                  <div role="presentation" className="v1-palette-group">
                    {groupOf(command)}
                  </div>
                )}
                <div
                  id={optionId(item.index)}
                  role="option"
                  aria-selected={item.index === shown}
                  aria-disabled={busy || undefined}
                  className="v1-palette-row"
                  data-active={item.index === shown ? "true" : undefined}
                  data-has-detail={command.detail !== undefined ? "true" : undefined}
                  onPointerMove={() => {
                    if (item.index !== shown) setActive(item.index);
                  }}
                  onClick={() => run(command)}
                >
                  <span className="v1-palette-icon" aria-hidden>
                    {command.icon ?? <CornerDownLeft size={14} />}
                  </span>
                  <span className="v1-palette-text">
                    <span className="v1-palette-label">{command.label}</span>
                    {command.detail !== undefined && <span className="v1-palette-detail">{command.detail}</span>}
                  </span>
                  {command.shortcut !== undefined && <kbd className="v1-shortcut">{command.shortcut}</kbd>}
                  {command.checked && <Check className="v1-palette-check" size={14} aria-label="Current project" role="img" />}
                </div>
              </div>
            );
          })}
        </div>
      </div>
      {rows.length === 0 && (
        <p className="v1-palette-empty" role="status">
          {emptyMessage}
        </p>
      )}
      {footer !== undefined && <div className="v1-palette-footer">{footer}</div>}
      <p className="v1-palette-hint" aria-hidden>
        <span>
          <ArrowUp size={12} />
          <ArrowDown size={12} /> Navigate
        </span>
        <span>
          <kbd>Enter</kbd> Select
        </span>
        <span>
          <kbd>Esc</kbd> Close
        </span>
      </p>
    </DialogFrame>
  );
}
