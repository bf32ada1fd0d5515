/**
 * The deck's header: the breadcrumb (a window-drag region like the header
 * itself) and, when a session is shown, its actions: waypoint, review and
 * the jump menu.
 */
import { useEffect, useRef, useState, type PointerEvent } from "react";
import { DropdownMenu } from "radix-ui";
import { Flag, Folder, GitCompare, Plane } from "lucide-react";
import type { OverviewSession, PlanetOverview } from "../../records/planet-records";
import { Button } from "../../ui/button";

export interface DeckHeaderProps {
  overview?: PlanetOverview;
  session?: OverviewSession;
  projectName?: string;
  /** The folder shown as the project's hint. */
  origin?: string;
  canAct: boolean;
  turnRunning: boolean;
  canReview: boolean;
  reviewLabel: string;
  /** Moves whenever the session-state poll restarts: the jump menu closes. */
  pollRun: number;
  onWaypoint(): void;
  onReview(): void;
  onJump(destination: string): void;
  /** Moves when the jump menu is asked to open. */
  jumpMenuRequest?: number;
  onDragRegion(event: PointerEvent<HTMLElement>): void;
}

export function DeckHeader(props: DeckHeaderProps) {
  const { session } = props;
  return (
    <header className="v1-deck-header" data-drag-region="true" onPointerDown={props.onDragRegion}>
      <div className="v1-breadcrumb" data-drag-region="true">
        <Folder size={14} aria-hidden />
        <span className="v1-breadcrumb-project" title={props.origin}>
          {props.projectName ?? "Verdanook"}
        </span>
        <span className="v1-breadcrumb-separator" aria-hidden>
          /
        </span>
        <span className="v1-breadcrumb-title">{session?.title ?? "New session"}</span>
      </div>
      {session && props.overview && (
        <div className="v1-header-actions">
          <Button disabled={!props.canAct || props.turnRunning} onClick={props.onWaypoint}>
            <Flag size={13} aria-hidden /> Waypoint
          </Button>
          <Button disabled={!props.canReview} onClick={props.onReview}>
            <GitCompare size={13} aria-hidden />
            {props.reviewLabel}
          </Button>
          <JumpMenu
            overview={props.overview}
            session={session}
            enabled={props.canAct}
            pollRun={props.pollRun}
            openRequest={props.jumpMenuRequest}
            onJump={props.onJump}
          />
        </div>
      )}
    </header>
  );
}

interface JumpMenuProps {
  overview: PlanetOverview;
  session: OverviewSession;
  enabled: boolean;
  pollRun: number;
  openRequest?: number;
  onJump(destination: string): void;
}

/** Every planet but the session's owner, with whether the session can go there. */
export function JumpMenu({ overview, session, enabled, pollRun, openRequest, onJump }: JumpMenuProps) {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!enabled) setOpen(false);
  }, [enabled]);
  useEffect(() => setOpen(false), [pollRun]);
  // Only a request made while the menu is mounted opens it.
  const seenRequest = useRef(openRequest);
  useEffect(() => {
    if (openRequest === seenRequest.current) return;
    seenRequest.current = openRequest;
    if (enabled) setOpen(true);
  }, [openRequest, enabled]);
  const planets = overview.planets.filter((p) => p.id !== session.ownerId);

  return (
    <DropdownMenu.Root open={open && enabled} onOpenChange={(next) => setOpen(next && enabled)} modal={false}>
      <DropdownMenu.Trigger asChild disabled={!enabled}>
        <Button disabled={!enabled}>
          <Plane size={13} aria-hidden /> Jump
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="v1-menu" align="end" sideOffset={6}>
          {planets.length === 0 ? (
            <p className="v1-menu-empty">Enroll another planet to jump.</p>
          ) : (
            planets.map((planet) => {
              const ready = planet.online && planet.compatible;
              const status = ready ? "Jump here" : planet.online ? "Runtime unavailable" : "Unreachable";
              return (
                <DropdownMenu.Item
                  key={planet.id}
                  className="v1-menu-item"
                  disabled={!ready}
                  onSelect={() => onJump(planet.id)}
                >
                  <span>{planet.name}</span>
                  <span className="v1-menu-item-detail">{status}</span>
                </DropdownMenu.Item>
              );
            })
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
