/**
 * The planet requests the interface makes, each with its body and the
 * check of the answer it reads. A path built from an unsafe id, a failed
 * request and a malformed answer all reject; callers show errorText.
 */
import type { InputMode, LogbookInput, LogbookState, SessionBinding, SessionView } from "../records/logbook-types";
import { checkSessionView } from "../records/session-view-shape";
import { paths } from "./paths";
import type { PlanetRequest } from "./planet-request";
import {
  checkApplyReceipt,
  checkCreatedSession,
  checkDirectoryListing,
  checkIdentity,
  checkInvitation,
  checkModelList,
  checkOverview,
  checkProject,
  checkReviewPlan,
  type ApplyReceipt,
  type CreatedSession,
  type DirectoryListing,
  type Invitation,
  type ModelEntry,
  type ModelProfile,
  type PlanetIdentity,
  type PlanetOverview,
  type Project,
  type ReviewPlan,
} from "../records/planet-records";

const ignored = (): void => undefined;

/** An input as sent; the logbook records the accepted input with these same fields. */
export type InputBody = LogbookInput;

export interface ProfileChangeBody {
  binding: SessionBinding;
  profile: ModelProfile;
  usePlanetCredential: boolean;
}

export interface NewSessionBody {
  id: string;
  projectId: string;
  networkGroup?: string;
  profile: ModelProfile;
}

export type ResolveChoice = "origin" | "session" | "merged";

/** The requests over one planet request channel (the composition root passes it). */
export function createPlanetApi(request: PlanetRequest) {
  const get = async <T>(path: () => string, check: (data: unknown) => T): Promise<T> =>
    check(await request("GET", path()));
  const post = async <T>(path: () => string, body: unknown, check: (data: unknown) => T): Promise<T> =>
    check(await request("POST", path(), body));

  return {
    overview: (): Promise<PlanetOverview> => get(paths.overview, checkOverview),
    sessionState: (id: string, cursor: number): Promise<SessionView> =>
      get(() => paths.sessionState(id, cursor), checkSessionView),
    models: (provider: string): Promise<ModelEntry[]> => get(() => paths.models(provider), checkModelList),
    sendInput: (id: string, body: InputBody): Promise<void> => post(() => paths.input(id), body, ignored),
    changeProfile: (id: string, body: ProfileChangeBody): Promise<void> =>
      post(() => paths.profile(id), body, ignored),
    registerProject: (originPath: string): Promise<Project> =>
      post(paths.projects, { originPath }, (d) => checkProject(d)),
    createSession: (draft: NewSessionBody): Promise<CreatedSession> => {
      const body: Record<string, unknown> = { id: draft.id, projectId: draft.projectId };
      if (draft.networkGroup) body.networkGroup = draft.networkGroup;
      body.profile = draft.profile;
      return post(paths.sessions, body, checkCreatedSession);
    },
    discardSession: (id: string, body: { confirmation: string; epoch: number; generation: string }) =>
      post(() => paths.discard(id), body, ignored),
    identity: (): Promise<PlanetIdentity> => get(paths.identity, checkIdentity),
    enrollPeer: (details: unknown): Promise<void> => post(paths.peers, details, ignored),
    createInvitation: (endpoint: string): Promise<Invitation> =>
      post(paths.invitations, { endpoint }, checkInvitation),
    revokeInvitation: (invitationId: string): Promise<void> =>
      post(() => paths.revokeInvitation(invitationId), undefined, ignored),
    resolveChange: (id: string, reviewId: string, path: string, choice: ResolveChoice, text?: string) => {
      const body: Record<string, unknown> = { path, choice };
      if (choice === "merged") body.text = text ?? "";
      return post(() => paths.resolve(id, reviewId), body, checkReviewPlan);
    },
    applyReview: (id: string, reviewId: string): Promise<ApplyReceipt> =>
      post(() => paths.apply(id, reviewId), undefined, checkApplyReceipt),
    updateProject: (projectId: string, name: string, defaultModel: ModelProfile | null): Promise<Project> =>
      post(() => paths.project(projectId), { name, defaultModel }, (d) => checkProject(d)),
    directories: (folder: string): Promise<DirectoryListing> =>
      get(() => paths.directories(folder), checkDirectoryListing),
    review: (id: string, reviewId: string): Promise<ReviewPlan> =>
      get(() => paths.review(id, reviewId), checkReviewPlan),
    startReview: (id: string): Promise<ReviewPlan> => post(() => paths.reviews(id), undefined, checkReviewPlan),
  } as const;
}

export type PlanetApi = ReturnType<typeof createPlanetApi>;

/** Session actions (jump, waypoint, review cancel) go through the action runner as {path, body}. */
export interface SessionAction {
  path: string;
  body?: unknown;
}

export const sessionActions = {
  jump: (id: string, destination: string, operationId: string): SessionAction => ({
    path: paths.jump(id),
    body: { destination, operationId },
  }),
  waypoint: (id: string): SessionAction => ({ path: paths.waypoints(id) }),
  cancelReview: (id: string): SessionAction => ({ path: paths.cancelReview(id) }),
} as const;

/** The body of an input send, taken from the view's state and the pending entry. */
export function inputBody(
  sessionId: string,
  state: LogbookState,
  clientId: string,
  entry: { id: string; text: string; mode: InputMode },
): InputBody {
  return {
    sessionId,
    leaseEpoch: state.binding.leaseEpoch,
    generation: state.binding.generation,
    clientId,
    inputId: entry.id,
    text: entry.text,
    mode: entry.mode,
  };
}
