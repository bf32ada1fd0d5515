/**
 * The planet answers the interface reads, with their checks. Each check
 * returns its input typed when the fields the interface reads have the
 * right types, and throws MalformedAnswer otherwise.
 */
import {
  bool,
  integer,
  list,
  MalformedAnswer,
  num,
  object,
  optional,
  text,
} from "./shape";

export const PROVIDERS = ["openrouter", "openai", "anthropic"] as const;
export type Provider = (typeof PROVIDERS)[number];

export function isProvider(value: unknown): value is Provider {
  return typeof value === "string" && (PROVIDERS as readonly string[]).includes(value);
}

/** A model choice. `apiKey` travels to the planet only and is never stored. */
export interface ModelProfile {
  provider: Provider;
  model: string;
  apiKey?: string;
}

export interface OverviewSession {
  id: string;
  title: string;
  origin: string;
  originPlanetId: string;
  ownerId: string;
  ownerName: string;
  epoch: number;
  generation: string;
  phase: string;
  health: string;
  networkGroup?: string;
  reviewId?: string;
  reviewStarting?: boolean;
}

export interface PlanetResources {
  admission?: { memoryBytes: number; diskBytes: number; canStartZuzi: boolean; reason?: string };
  cpu?: { logical: number; load: number[] };
  reservations?: { moons: number; pendingMoons: number };
  observedAt?: number | string;
}

export interface InventoryRow {
  sessionId: string;
  transactionId?: string;
  title: string;
  phase: string;
  state: string;
  health: string;
}

export interface OverviewPlanet {
  id: string;
  name: string;
  local: boolean;
  online: boolean;
  compatible: boolean;
  resources?: PlanetResources;
  inventory?: InventoryRow[];
}

export interface Project {
  id: string;
  name: string;
  originPath: string;
  originPlanetId: string;
  defaultModel: ModelProfile | null;
}

export interface PlanetOverview {
  self: { id: string; name: string };
  clientId: string;
  credentials: Record<string, boolean>;
  runtime: { ready: boolean; detail: string };
  projects?: Project[];
  sessions: OverviewSession[];
  planets: OverviewPlanet[];
}

export interface ReviewChange {
  path: string;
  kind: string;
  conflictKind?: string;
  originText?: string;
  sessionText?: string;
  mergedText?: string;
  resolution?: "origin" | "session" | "merged";
}

export interface ReviewPlan {
  id: string;
  origin: string;
  ready: boolean;
  receipt?: { backup: string };
  changes: ReviewChange[];
}

export interface PlanetIdentity {
  endpoint: string;
  fingerprint: string;
  [key: string]: unknown;
}

export interface Invitation {
  id: string;
  command: string;
  expiresAt: number;
}

export interface DirectoryListing {
  path: string;
  parent: string | null;
  entries: { name: string; path: string }[];
}

export interface ModelEntry {
  id: string;
  name: string;
}

export interface CreatedSession {
  id: string;
  origin: string;
  originPlanetId: string;
}

export interface ApplyReceipt {
  backup: string;
}

function optionalText(value: unknown, what: string): string | undefined {
  return optional(value, text, what);
}

/** A profile without key; the stored and shown form. */
export function checkModelProfile(value: unknown, what: string): ModelProfile {
  const o = object(value, what);
  if (!isProvider(o.provider)) throw new MalformedAnswer(`${what}.provider is not a known provider`);
  text(o.model, `${what}.model`);
  return o as unknown as ModelProfile;
}

export function checkOverviewSession(value: unknown, what = "session"): OverviewSession {
  const o = object(value, what);
  for (const key of ["id", "title", "origin", "originPlanetId", "ownerId", "ownerName", "generation", "phase", "health"]) {
    text(o[key], `${what}.${key}`);
  }
  integer(o.epoch, `${what}.epoch`);
  optionalText(o.networkGroup, `${what}.networkGroup`);
  optionalText(o.reviewId, `${what}.reviewId`);
  optional(o.reviewStarting, bool, `${what}.reviewStarting`);
  return o as unknown as OverviewSession;
}

function checkResources(value: unknown, what: string): PlanetResources {
  const o = object(value, what);
  if (o.admission !== undefined) {
    const a = object(o.admission, `${what}.admission`);
    num(a.memoryBytes, `${what}.admission.memoryBytes`);
    num(a.diskBytes, `${what}.admission.diskBytes`);
    bool(a.canStartZuzi, `${what}.admission.canStartZuzi`);
    optionalText(a.reason, `${what}.admission.reason`);
  }
  if (o.cpu !== undefined) {
    const c = object(o.cpu, `${what}.cpu`);
    num(c.logical, `${what}.cpu.logical`);
    list(c.load, num, `${what}.cpu.load`);
  }
  if (o.reservations !== undefined) {
    const r = object(o.reservations, `${what}.reservations`);
    num(r.moons, `${what}.reservations.moons`);
    num(r.pendingMoons, `${what}.reservations.pendingMoons`);
  }
  if (o.observedAt !== undefined && typeof o.observedAt !== "number" && typeof o.observedAt !== "string") {
    throw new MalformedAnswer(`${what}.observedAt is neither a number nor a text`);
  }
  return o as PlanetResources;
}

function checkInventoryRow(value: unknown, what: string): InventoryRow {
  const o = object(value, what);
  for (const key of ["sessionId", "title", "phase", "state", "health"]) text(o[key], `${what}.${key}`);
  optionalText(o.transactionId, `${what}.transactionId`);
  return o as unknown as InventoryRow;
}

function checkPlanet(value: unknown, what: string): OverviewPlanet {
  const o = object(value, what);
  text(o.id, `${what}.id`);
  text(o.name, `${what}.name`);
  bool(o.local, `${what}.local`);
  bool(o.online, `${what}.online`);
  bool(o.compatible, `${what}.compatible`);
  optional(o.resources, checkResources, `${what}.resources`);
  optional(o.inventory, (v, w) => list(v, checkInventoryRow, w), `${what}.inventory`);
  return o as unknown as OverviewPlanet;
}

export function checkProject(value: unknown, what = "project"): Project {
  const o = object(value, what);
  for (const key of ["id", "name", "originPath", "originPlanetId"]) text(o[key], `${what}.${key}`);
  if (o.defaultModel !== null && o.defaultModel !== undefined) checkModelProfile(o.defaultModel, `${what}.defaultModel`);
  return o as unknown as Project;
}

function once(items: readonly { id: string }[], what: string): void {
  const seen = new Set<string>();
  for (let i = 0; i < items.length; i++) {
    const id = items[i]!.id;
    if (seen.has(id)) throw new MalformedAnswer(`${what}[${i}].id repeats an earlier id`);
    seen.add(id);
  }
}

export function checkOverview(value: unknown): PlanetOverview {
  const o = object(value, "overview");
  const self = object(o.self, "overview.self");
  text(self.id, "overview.self.id");
  text(self.name, "overview.self.name");
  text(o.clientId, "overview.clientId");
  const credentials = object(o.credentials, "overview.credentials");
  for (const [key, flag] of Object.entries(credentials)) bool(flag, `overview.credentials.${key}`);
  const runtime = object(o.runtime, "overview.runtime");
  bool(runtime.ready, "overview.runtime.ready");
  text(runtime.detail, "overview.runtime.detail");
  optional(o.projects, (v, w) => list(v, checkProject, w), "overview.projects");
  const sessions = list(o.sessions, checkOverviewSession, "overview.sessions");
  const planets = list(o.planets, checkPlanet, "overview.planets");
  // Selection, caches and list rows all go by id: a repeated one would make two rows one.
  once(sessions, "overview.sessions");
  once(planets, "overview.planets");
  return o as unknown as PlanetOverview;
}

function checkChange(value: unknown, what: string): ReviewChange {
  const o = object(value, what);
  text(o.path, `${what}.path`);
  text(o.kind, `${what}.kind`);
  for (const key of ["conflictKind", "originText", "sessionText", "mergedText"]) optionalText(o[key], `${what}.${key}`);
  if (o.resolution !== undefined && o.resolution !== "origin" && o.resolution !== "session" && o.resolution !== "merged") {
    throw new MalformedAnswer(`${what}.resolution is not a known choice`);
  }
  return o as unknown as ReviewChange;
}

export function checkReviewPlan(value: unknown): ReviewPlan {
  const o = object(value, "review");
  text(o.id, "review.id");
  text(o.origin, "review.origin");
  bool(o.ready, "review.ready");
  if (o.receipt !== undefined && o.receipt !== null) text(object(o.receipt, "review.receipt").backup, "review.receipt.backup");
  list(o.changes, checkChange, "review.changes");
  return o as unknown as ReviewPlan;
}

export function checkIdentity(value: unknown): PlanetIdentity {
  const o = object(value, "identity");
  text(o.endpoint, "identity.endpoint");
  text(o.fingerprint, "identity.fingerprint");
  return o as PlanetIdentity;
}

export function checkInvitation(value: unknown): Invitation {
  const o = object(value, "invitation");
  text(o.id, "invitation.id");
  text(o.command, "invitation.command");
  num(o.expiresAt, "invitation.expiresAt");
  return o as unknown as Invitation;
}

export function checkDirectoryListing(value: unknown): DirectoryListing {
  const o = object(value, "directory listing");
  text(o.path, "directory listing.path");
  if (o.parent !== undefined && o.parent !== null) text(o.parent, "directory listing.parent");
  list(
    o.entries,
    (entry, what) => {
      const e = object(entry, what);
      text(e.name, `${what}.name`);
      text(e.path, `${what}.path`);
      return e;
    },
    "directory listing.entries",
  );
  return { ...(o as unknown as DirectoryListing), parent: typeof o.parent === "string" ? o.parent : null };
}

export function checkModelList(value: unknown): ModelEntry[] {
  return list(
    value,
    (entry, what) => {
      const e = object(entry, what);
      text(e.id, `${what}.id`);
      text(e.name, `${what}.name`);
      return e as unknown as ModelEntry;
    },
    "model list",
  );
}

export function checkCreatedSession(value: unknown): CreatedSession {
  const o = object(value, "created session");
  for (const key of ["id", "origin", "originPlanetId"]) text(o[key], `created session.${key}`);
  return o as unknown as CreatedSession;
}

export function checkApplyReceipt(value: unknown): ApplyReceipt {
  const o = object(value, "apply receipt");
  text(o.backup, "apply receipt.backup");
  return o as unknown as ApplyReceipt;
}

/** For answers the interface ignores: anything that arrived counts. */
export function ignoreAnswer(_value: unknown): void {}

