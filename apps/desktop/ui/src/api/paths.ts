/**
 * Request paths of the planet service. Ids are inserted unescaped, so each
 * one is checked first: an id from the planet such as "../../peers" or
 * "x?y" must never change which path the planet client reaches.
 */

const SESSION_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const PLAIN_ID = /^[A-Za-z0-9._~-]+$/;

export class UnsafePathError extends Error {
  constructor(what: string, value: string) {
    super(`Verdanook refused an unsafe ${what}: ${JSON.stringify(value)}`);
    this.name = "UnsafePathError";
  }
}

export function sessionSegment(id: string): string {
  if (!SESSION_ID.test(id)) throw new UnsafePathError("session id", id);
  return id;
}

export function idSegment(id: string, what = "id"): string {
  if (!PLAIN_ID.test(id) || id === "." || id === "..") throw new UnsafePathError(what, id);
  return id;
}

function cursorText(cursor: number): string {
  if (!Number.isSafeInteger(cursor) || cursor < 0) throw new UnsafePathError("cursor", String(cursor));
  return String(cursor);
}

const session = (id: string) => `/sessions/${sessionSegment(id)}`;
const review = (id: string, reviewId: string) => `${session(id)}/reviews/${idSegment(reviewId, "review id")}`;

export const paths = {
  overview: () => "/overview",
  sessionState: (id: string, cursor: number) => `${session(id)}/state?after=${cursorText(cursor)}`,
  models: (provider: string) => `/models?provider=${idSegment(provider, "provider")}`,
  input: (id: string) => `${session(id)}/input`,
  profile: (id: string) => `${session(id)}/profile`,
  projects: () => "/projects",
  sessions: () => "/sessions",
  discard: (id: string) => `${session(id)}/discard`,
  identity: () => "/identity",
  peers: () => "/peers",
  invitations: () => "/invitations",
  revokeInvitation: (invitationId: string) => `/invitations/${idSegment(invitationId, "invitation id")}/revoke`,
  resolve: (id: string, reviewId: string) => `${review(id, reviewId)}/resolve`,
  apply: (id: string, reviewId: string) => `${review(id, reviewId)}/apply`,
  project: (projectId: string) => `/projects/${idSegment(projectId, "project id")}`,
  directories: (folder: string) => `/directories?path=${encodeURIComponent(folder)}`,
  review: (id: string, reviewId: string) => review(id, reviewId),
  reviews: (id: string) => `${session(id)}/reviews`,
  jump: (id: string) => `${session(id)}/jump`,
  waypoints: (id: string) => `${session(id)}/waypoints`,
  cancelReview: (id: string) => `${session(id)}/reviews/cancel`,
} as const;
