/**
 * The constellation view: the selected planet's health, the capacity it
 * offers for new moons and its inventory of prepared and retained moons.
 * The composition root makes one view per planet, so the moon search
 * starts empty for each.
 */
import { useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowRight, Satellite } from "lucide-react";
import type { InventoryRow, OverviewPlanet, PlanetOverview, PlanetResources } from "../../records/planet-records";
import { Button } from "../../ui/button";
import { uniqueKeys } from "../../ui/unique-keys";
import {
  capacityText,
  countsText,
  filterInventory,
  gibText,
  inventoryDetail,
  inventoryEmptyText,
  inventoryKey,
  loadText,
  noResourcesText,
  planetLine,
} from "./planet-texts";
import "./constellation.css";

const MOON_ROW_PX = 70;

export interface ConstellationViewProps {
  overview?: PlanetOverview;
  /** The planet shown; none before the overview arrives. */
  planetId?: string;
  overviewError?: string;
  runtimeNotice?: string;
  selectSession(id: string): void;
  openEnrollment(): void;
  /** The "Reconnect" button: a fresh overview request. */
  refresh(): void;
}

export function ConstellationView(props: ConstellationViewProps) {
  const { overview } = props;
  const planet = overview?.planets.find((p) => p.id === props.planetId);
  return (
    <div className="v1-constellation">
      <header className="v1-constellation-header">
        <div className="v1-constellation-heading">
          <p className="eyebrow">Constellation</p>
          <h1>{planet?.name ?? "Your planets"}</h1>
        </div>
        <Button disabled={!overview} onClick={props.openEnrollment}>
          <Satellite size={14} aria-hidden /> Enroll planet
        </Button>
      </header>
      <div className="v1-notices">
        {props.runtimeNotice && (
          <div className="v1-notice" role="status">
            <span className="v1-notice-text">{props.runtimeNotice}</span>
          </div>
        )}
        {props.overviewError !== undefined && (
          <div className="v1-notice" data-kind="error" role="alert">
            <span className="v1-notice-text">{props.overviewError}</span>
            <Button onClick={props.refresh}>Reconnect</Button>
          </div>
        )}
      </div>
      {planet ? (
        <PlanetPanel planet={planet} overview={overview!} selectSession={props.selectSession} />
      ) : (
        <div className="v1-welcome">
          <h2>Select a planet</h2>
          <p>Inspect its available resources and retained moons.</p>
        </div>
      )}
    </div>
  );
}

interface PlanetProps {
  planet: OverviewPlanet;
  overview: PlanetOverview;
  selectSession(id: string): void;
}

function PlanetPanel({ planet, overview, selectSession }: PlanetProps) {
  const line = planetLine(planet);
  return (
    <div className="v1-planet-panel">
      <p className="v1-planet-line">
        <span className="v1-planet-role">{line.role}</span>
        <span className="v1-planet-health">
          <span className="v1-health-dot" data-health={planet.online ? "healthy" : undefined} aria-hidden />
          {line.health}
        </span>
        <span className="v1-planet-runtime">{line.runtime}</span>
      </p>
      {planet.online && planet.resources ? (
        <Resources resources={planet.resources} />
      ) : (
        <p className="v1-resources-missing">{noResourcesText(planet)}</p>
      )}
      <MoonInventory planet={planet} overview={overview} selectSession={selectSession} />
    </div>
  );
}

function Resources({ resources }: { resources: PlanetResources }) {
  const load = loadText(resources);
  const counts = countsText(resources);
  return (
    <section className="v1-resources" aria-label="Resources">
      <dl className="v1-resource-summary">
        {resources.admission && (
          <>
            <div className="v1-resource">
              <dt>Memory available for moons</dt>
              <dd>{gibText(resources.admission.memoryBytes)}</dd>
            </div>
            <div className="v1-resource">
              <dt>Disk available for moons</dt>
              <dd>{gibText(resources.admission.diskBytes)}</dd>
            </div>
          </>
        )}
        {resources.cpu && (
          <div className="v1-resource">
            <dt>CPU</dt>
            <dd>
              {resources.cpu.logical} cores {load && <small>{load}</small>}
            </dd>
          </div>
        )}
      </dl>
      <p className="v1-capacity" data-available={resources.admission?.canStartZuzi ? "true" : "false"}>
        {capacityText(resources)}
      </p>
      {counts && <p className="v1-resource-counts">{counts}</p>}
    </section>
  );
}

function MoonInventory({ planet, overview, selectSession }: PlanetProps) {
  const [search, setSearch] = useState("");
  const inventory = planet.inventory;
  const rows = useMemo(() => filterInventory(inventory ?? [], search), [inventory, search]);
  const listed = useMemo(() => new Set(overview.sessions.map((s) => s.id)), [overview.sessions]);
  return (
    <section className="v1-inventory" aria-label="Zuzi inventory">
      <header className="v1-inventory-header">
        <div>
          <h2>Moons {inventory && <span className="v1-count">{inventory.length}</span>}</h2>
          <p>Prepared and retained moons on this planet.</p>
        </div>
        <input
          type="search"
          className="v1-text-field v1-inventory-search"
          aria-label="Search moons"
          placeholder="Search moons…"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
      </header>
      {!planet.online && inventory && (
        <p className="v1-inventory-stale">Last reported inventory. Current health is unknown.</p>
      )}
      {rows.length === 0 ? (
        <p className="v1-inventory-empty">{inventoryEmptyText(inventory, search !== "")}</p>
      ) : (
        <MoonRows rows={rows} online={planet.online} listed={listed} selectSession={selectSession} />
      )}
    </section>
  );
}

function MoonRows({
  rows,
  online,
  listed,
  selectSession,
}: {
  rows: InventoryRow[];
  online: boolean;
  listed: ReadonlySet<string>;
  selectSession(id: string): void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const keys = useMemo(() => uniqueKeys(rows, inventoryKey), [rows]);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => MOON_ROW_PX,
    getItemKey: (i) => keys[i]!,
    overscan: 6,
  });
  return (
    <div className="v1-inventory-list" ref={scroller}>
      <ul className="v1-moon-rows" aria-label="Moons" style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((item) => {
          const row = rows[item.index]!;
          return (
            <li
              key={item.key}
              className="v1-moon-row"
              data-index={item.index}
              ref={virtual.measureElement}
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <span className="v1-health-dot" data-health={online ? row.health : undefined} aria-hidden />
              <span className="v1-moon-text">
                <span className="v1-moon-title">{row.title}</span>
                <small className="v1-moon-detail">{inventoryDetail(row, online)}</small>
              </span>
              {listed.has(row.sessionId) && (
                <Button variant="quiet" onClick={() => selectSession(row.sessionId)}>
                  View session <ArrowRight size={14} aria-hidden />
                </Button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
