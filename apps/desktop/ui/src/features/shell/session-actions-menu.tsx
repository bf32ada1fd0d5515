/**
 * A session's actions: a quiet button on its row opens the menu to the
 * right, and the row's context menu holds the same items. Choosing an item
 * closes both menus and runs it on the next animation frame.
 */
import { useEffect, useState, type ReactNode } from "react";
import { ContextMenu, DropdownMenu } from "radix-ui";
import { Ellipsis } from "lucide-react";
import type { OverviewSession, PlanetOverview } from "../../records/planet-records";
import { IconButton } from "../../ui/button";
import { cx } from "../../ui/class-names";
import { sessionMenuItems, type SessionMenuItem, type SessionMenuItemId } from "./session-list";

export type SessionMenuHandler = (item: SessionMenuItemId, session: OverviewSession) => void;

export interface SessionActionsMenuProps {
  session: OverviewSession;
  overview: PlanetOverview;
  locked: boolean;
  onItem: SessionMenuHandler;
  /** The row: the context menu's trigger. */
  children: ReactNode;
}

function Items({
  items,
  Item,
  Separator,
  run,
}: {
  items: SessionMenuItem[];
  Item: typeof DropdownMenu.Item | typeof ContextMenu.Item;
  Separator: typeof DropdownMenu.Separator | typeof ContextMenu.Separator;
  run(item: SessionMenuItem): void;
}) {
  return items.map((item) => [
    item.separated ? <Separator key={`${item.id}-sep`} className="v1-menu-separator" /> : null,
    <Item
      key={item.id}
      className={cx("v1-menu-item", item.id === "discard" && "v1-menu-item-danger")}
      disabled={!item.enabled}
      onSelect={() => run(item)}
    >
      {item.label}
    </Item>,
  ]);
}

export function SessionActionsMenu({ session, overview, locked, onItem, children }: SessionActionsMenuProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [contextOpen, setContextOpen] = useState(false);
  const items = sessionMenuItems(session, overview);

  useEffect(() => {
    if (locked) {
      setMenuOpen(false);
      setContextOpen(false);
    }
  }, [locked]);

  const run = (item: SessionMenuItem) => {
    setMenuOpen(false);
    setContextOpen(false);
    requestAnimationFrame(() => onItem(item.id, session));
  };

  return (
    <div className="v1-session-row-wrap">
      {/* A context menu keeps its own open state: a new one starts closed when the lock changes. */}
      <ContextMenu.Root key={locked ? "locked" : "free"} onOpenChange={(open) => setContextOpen(open && !locked)} modal={false}>
        <ContextMenu.Trigger asChild disabled={locked}>
          {children}
        </ContextMenu.Trigger>
        {contextOpen && (
          <ContextMenu.Portal>
            <ContextMenu.Content className="v1-menu">
              <Items items={items} Item={ContextMenu.Item} Separator={ContextMenu.Separator} run={run} />
            </ContextMenu.Content>
          </ContextMenu.Portal>
        )}
      </ContextMenu.Root>
      <DropdownMenu.Root open={menuOpen && !locked} onOpenChange={(open) => setMenuOpen(open && !locked)} modal={false}>
        <DropdownMenu.Trigger asChild disabled={locked}>
          <IconButton
            className="v1-session-menu-button"
            label={`Session actions: ${session.title}`}
            icon={<Ellipsis size={16} aria-hidden />}
            disabled={locked}
          />
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="v1-menu" side="right" align="start" sideOffset={6}>
            <Items items={items} Item={DropdownMenu.Item} Separator={DropdownMenu.Separator} run={run} />
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}
