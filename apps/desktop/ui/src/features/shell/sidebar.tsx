/**
 * The sidebar: brand, search, the mode's tools, the virtualised list of
 * sessions (or planets in constellation mode) and the footer. Locked while
 * busy or while a review is open.
 */
import { memo, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronRight, Command, Laptop, Orbit, Plus, Search, Globe, X, Satellite } from "lucide-react";
import type { OverviewSession, PlanetOverview } from "../../records/planet-records";
import { Button, IconButton } from "../../ui/button";
import { uniqueKeys } from "../../ui/unique-keys";
import logo from "../../assets/logo.svg";
import type { ShellMode } from "./shell-state";
import { SessionActionsMenu, type SessionMenuHandler } from "./session-actions-menu";
import {
  planetListItems,
  sessionHealthSuffix,
  sessionHint,
  sessionLabel,
  sessionListItems,
  type PlanetListItem,
  type SessionListItem,
} from "./session-list";

const SESSION_ROW_PX = 72;
const ARCHIVE_ROW_PX = 40;
const PLANET_ROW_PX = 52;

export interface SidebarProps {
  overview?: PlanetOverview;
  mode: ShellMode;
  selectedSessionId?: string;
  selectedPlanetId?: string;
  /** No session row is marked current (a new-session draft is shown). */
  draftShown?: boolean;
  locked: boolean;
  /** Only this project's sessions are listed. */
  projectScope?: string;
  /** The project filter, shown in sessions mode. */
  projectFilter?: ReactNode;
  onSelectSession(id: string): void;
  onSelectPlanet(id: string): void;
  onMode(mode: ShellMode): void;
  onSessionMenu: SessionMenuHandler;
  onNewSession?(skipChooser: boolean): void;
  onCommands?(): void;
  onEnroll?(): void;
  /** A primary press on the brand row (the window follows the pointer). */
  onDragRegion(event: PointerEvent<HTMLElement>): void;
}

function isMac(): boolean {
  return typeof navigator !== "undefined" && /Mac/.test(navigator.platform ?? "");
}

export const Sidebar = memo(function Sidebar(props: SidebarProps) {
  const { overview, mode, locked } = props;
  // Each mode keeps its own query.
  const [queries, setQueries] = useState<Record<ShellMode, string>>({ sessions: "", constellation: "" });
  const [archiveOpen, setArchiveOpen] = useState(false);
  const query = queries[mode];
  const setQuery = (text: string) => setQueries((q) => ({ ...q, [mode]: text }));
  const search = useRef<HTMLInputElement>(null);

  const sessionItems = useMemo(
    () =>
      sessionListItems({
        sessions: overview?.sessions ?? [],
        projects: overview?.projects,
        query: queries.sessions,
        scope: props.projectScope,
        archiveOpen,
        selectedId: props.selectedSessionId,
      }),
    [overview, queries.sessions, props.projectScope, archiveOpen, props.selectedSessionId],
  );
  const planetItems = useMemo(
    () => planetListItems(overview?.planets ?? [], queries.constellation),
    [overview, queries.constellation],
  );
  const planetCount = overview?.planets.length ?? 0;
  const projectsSupported = Array.isArray(overview?.projects);
  const selfPlanet = props.selectedPlanetId ?? overview?.self.id;

  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Escape") {
      if (query !== "") event.preventDefault();
      setQuery("");
      return;
    }
    const composing = event.nativeEvent.isComposing || event.keyCode === 229;
    if (event.key !== "Enter" || composing || locked) return;
    event.preventDefault();
    if (mode === "sessions") {
      const first = sessionItems.find((item) => item.kind === "session");
      if (first?.kind === "session") props.onSelectSession(first.session.id);
    } else if (planetItems[0]) {
      props.onSelectPlanet(planetItems[0].planet.id);
    }
  };

  return (
    <>
      <div className="v1-sidebar-brand" data-drag-region="true" onPointerDown={props.onDragRegion}>
        <img src={logo} alt="" width={18} height={18} draggable={false} />
        <span>Verdanook</span>
      </div>
      <div className="v1-sidebar-search">
        <Search size={14} aria-hidden />
        <input
          ref={search}
          className="v1-search-input"
          type="text"
          placeholder="Search"
          aria-label={mode === "sessions" ? "Search sessions" : "Search planets"}
          autoComplete="off"
          spellCheck={false}
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={onSearchKey}
        />
        {query !== "" && (
          <IconButton
            className="v1-search-clear"
            label="Clear sidebar search"
            icon={<X size={14} aria-hidden />}
            onClick={() => {
              setQuery("");
              search.current?.focus();
            }}
          />
        )}
      </div>
      <div className="v1-sidebar-tools">
        {mode === "sessions" ? (
          <>
            <span className="eyebrow">Sessions</span>
            <IconButton
              label="New session"
              icon={<Plus size={16} aria-hidden />}
              disabled={!projectsSupported || locked}
              onClick={(event) => props.onNewSession?.(event.shiftKey)}
            />
            {props.projectFilter}
          </>
        ) : (
          <>
            <span className="eyebrow">
              Constellation <span className="v1-count">{planetCount}</span>
            </span>
            <Button variant="quiet" disabled={locked} onClick={() => props.onMode("sessions")}>
              Sessions
            </Button>
          </>
        )}
      </div>
      {mode === "sessions" ? (
        <SessionList {...props} items={sessionItems} searching={query.trim() !== ""} onArchive={() => setArchiveOpen((o) => !o)} />
      ) : (
        <PlanetList items={planetItems} selectedId={selfPlanet} locked={locked} onSelect={props.onSelectPlanet} />
      )}
      <footer className="v1-sidebar-footer">
        <div className="v1-sidebar-footer-buttons">
          <Button variant="quiet" disabled={!props.onCommands} onClick={() => props.onCommands?.()}>
            <Command size={14} aria-hidden />
            Commands <span className="v1-shortcut">{isMac() ? "⌘ K" : "Ctrl K"}</span>
          </Button>
          {mode === "sessions" ? (
            <Button variant="quiet" disabled={locked} onClick={() => props.onMode("constellation")}>
              <Orbit size={14} aria-hidden />
              Constellation <span className="v1-count">{planetCount}</span>
            </Button>
          ) : (
            <Button variant="quiet" disabled={!overview || locked || !props.onEnroll} onClick={() => props.onEnroll?.()}>
              <Satellite size={14} aria-hidden /> Enroll planet
            </Button>
          )}
        </div>
        <div className="v1-runtime-line">
          <span className="v1-health-dot" data-health={overview?.runtime.ready ? "healthy" : undefined} aria-hidden />
          {overview?.runtime.ready ? "Zuzi runtime ready" : "Zuzi runtime unavailable"}
        </div>
      </footer>
    </>
  );
});

interface VirtualRowsProps<T> {
  label: string;
  items: readonly T[];
  empty: string;
  estimate(item: T): number;
  keyOf(item: T): string;
  render(item: T): ReactNode;
}

/** A scrolling list that renders only the rows in view (and a few around). */
function VirtualRows<T>({ label, items, empty, estimate, keyOf, render }: VirtualRowsProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const keys = useMemo(() => uniqueKeys(items, keyOf), [items, keyOf]);
  const virtual = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => estimate(items[i]!),
    getItemKey: (i) => keys[i]!,
    overscan: 6,
  });
  return (
    <div className="v1-sidebar-list" ref={scroller}>
      {items.length === 0 ? (
        <p className="v1-sidebar-empty">{empty}</p>
      ) : (
        <ul className="v1-sidebar-rows" aria-label={label} style={{ height: virtual.getTotalSize() }}>
          {virtual.getVirtualItems().map((row) => (
            <li
              key={row.key}
              className="v1-sidebar-item"
              data-index={row.index}
              ref={virtual.measureElement}
              style={{ transform: `translateY(${row.start}px)` }}
            >
              {render(items[row.index]!)}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

interface SessionListProps extends SidebarProps {
  items: SessionListItem[];
  searching: boolean;
  onArchive(): void;
}

function SessionList({ items, searching, onArchive, ...props }: SessionListProps) {
  const overview = props.overview;
  return (
    <VirtualRows
      label="Sessions"
      items={items}
      empty={searching ? "No matching sessions." : "Start a new session."}
      estimate={(item) => (item.kind === "archive" ? ARCHIVE_ROW_PX : SESSION_ROW_PX)}
      keyOf={(item) => (item.kind === "session" ? item.session.id : "archive")}
      render={(item) =>
        item.kind === "archive" ? (
          <button type="button" className="v1-archive-row" aria-expanded={item.expanded} disabled={searching} onClick={onArchive}>
            <ChevronRight size={14} aria-hidden />
            Archived ({item.count})
          </button>
        ) : (
          overview && (
            <SessionActionsMenu session={item.session} overview={overview} locked={props.locked} onItem={props.onSessionMenu}>
              <SessionRow
                session={item.session}
                projectName={item.projectName}
                local={item.session.ownerId === overview.self.id}
                current={!props.draftShown && item.session.id === props.selectedSessionId}
                locked={props.locked}
                onSelect={props.onSelectSession}
              />
            </SessionActionsMenu>
          )
        )
      }
    />
  );
}

interface SessionRowProps {
  session: OverviewSession;
  projectName: string;
  local: boolean;
  current: boolean;
  locked: boolean;
  onSelect(id: string): void;
}

export const SessionRow = memo(function SessionRow({ session, projectName, local, current, locked, onSelect, ...rest }: SessionRowProps) {
  return (
    <button
      type="button"
      className="v1-session-row"
      aria-current={current ? "true" : undefined}
      aria-label={sessionLabel(session, projectName)}
      title={sessionHint(session)}
      disabled={locked}
      onClick={() => onSelect(session.id)}
      {...rest}
    >
      {/* The label names title and owner first; what the row shows around them is drawn
          from attributes, so that the visible text stays a part of the label. */}
      <span className="v1-session-row-head">
        {local ? <Laptop size={12} aria-hidden /> : <Globe size={12} aria-hidden />}
        <span className="v1-session-project" data-text={projectName} />
        {session.phase !== "active" && <span className="v1-phase-tag" data-phase={session.phase} data-text={session.phase} />}
      </span>
      <span className="v1-session-title">{session.title}</span>{" "}
      <span className="v1-session-detail" data-suffix={sessionHealthSuffix(session)}>
        {session.ownerName}
      </span>
    </button>
  );
});

function PlanetList({
  items,
  selectedId,
  locked,
  onSelect,
}: {
  items: PlanetListItem[];
  selectedId?: string;
  locked: boolean;
  onSelect(id: string): void;
}) {
  return (
    <VirtualRows
      label="Planets"
      items={items}
      empty="No matching planets."
      estimate={() => PLANET_ROW_PX}
      keyOf={(item) => item.planet.id}
      render={({ planet, status }) => (
        <button
          type="button"
          className="v1-planet-row"
          aria-current={planet.id === selectedId ? "true" : undefined}
          disabled={locked}
          onClick={() => onSelect(planet.id)}
        >
          <span className="v1-health-dot" data-health={planet.online ? "healthy" : undefined} aria-hidden />
          <span className="v1-planet-name">{planet.name}</span>
          <span className="v1-planet-detail">{status}</span>
        </button>
      )}
    />
  );
}
