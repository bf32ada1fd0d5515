// @vitest-environment node
import { expect, test, vi } from "vitest";
import { bodies, cachedView, chain, overviewSession, SESSION_ID } from "../../../test/unit/logbook-fixtures";
import { planetOverview } from "../../../test/unit/overview-fixtures";
import { applyLogbookRecord } from "../../logbook/apply-record";
import type { JumpStatus } from "../../records/logbook-types";
import type { OverviewSession, PlanetOverview, ReviewPlan } from "../../records/planet-records";
import { canReview } from "../../selectors/session-selectors";
import { ShellController } from "./shell-controller";

const state = applyLogbookRecord(null, chain([bodies.activated()])[0]!);

function overview(session: OverviewSession): PlanetOverview {
  return planetOverview({
    sessions: [session],
    planets: [
      { id: "planet-a", name: "Studio", local: true, online: true, compatible: true },
      { id: "planet-b", name: "Laptop", local: false, online: true, compatible: true },
    ],
  });
}

const plan: ReviewPlan = { id: "rev-1", origin: "/home/u/src/atlas", ready: false, changes: [] };

function shellWith(session: OverviewSession = overviewSession()) {
  const post = vi.fn(async (_path: string, _body?: unknown): Promise<unknown> => ({}));
  const api = {
    overview: vi.fn(async () => overview(session)),
    sessionState: vi.fn(async () => {
      throw new Error("not polled here");
    }),
    review: vi.fn(async () => plan),
    startReview: vi.fn(async () => plan),
  };
  let n = 0;
  const controller = new ShellController({ api, post, uuid: () => `op-${++n}` });
  controller.store.setState({
    overview: overview(session),
    selectedSessionId: session.id,
    sessionView: cachedView(structuredClone(state), true, { session }),
  });
  return { controller, post, api };
}

const jumpStatus = (stage: string, operationId: string): JumpStatus => ({
  stage,
  operationId,
  safeToDisconnect: false,
  detail: "The destination refused the session.",
  destination: "Laptop",
});

test("the same jump asked twice sends the same operation id; after a failed jump the id is fresh", async () => {
  const { controller, post } = shellWith();
  await controller.jumpSession("planet-b");
  await controller.jumpSession("planet-b");
  const ids = () => post.mock.calls.map(([, body]) => (body as { operationId: string }).operationId);
  expect(post.mock.calls.map(([path]) => path)).toEqual([`/sessions/${SESSION_ID}/jump`, `/sessions/${SESSION_ID}/jump`]);
  expect(ids()).toEqual(["op-1", "op-1"]);

  controller.store.setState((s) => ({ sessionView: { ...s.sessionView!, jump: jumpStatus("failed", "op-1") } }));
  await controller.jumpSession("planet-b");
  expect(ids()).toEqual(["op-1", "op-1", "op-2"]);
});

test("a jump needs actions to be allowed: not while a view is out of sync", async () => {
  const { controller, post } = shellWith();
  controller.store.setState((s) => ({ sessionView: { ...s.sessionView!, synchronized: false } }));
  expect(await controller.jumpSession("planet-b")).toBe(false);
  expect(post).not.toHaveBeenCalled();
});

test("a session owned elsewhere returns to its origin first, and its review opens once it is back and free", async () => {
  const away = overviewSession({ ownerId: "planet-b", ownerName: "Laptop" });
  const { controller, post, api } = shellWith(away);
  await controller.startReview();
  expect(post).toHaveBeenCalledWith(`/sessions/${SESSION_ID}/jump`, { destination: "planet-a", operationId: "op-1" });
  expect(controller.store.getState().pendingReturn).toEqual({ sessionId: SESSION_ID, operationId: "op-1" });
  expect(api.startReview).not.toHaveBeenCalled();

  // Back on its origin and synchronized: the review opens.
  const home = overviewSession();
  controller.store.setState({ overview: overview(home), sessionView: cachedView(structuredClone(state), true, { session: home }) });
  await vi.waitFor(() => expect(controller.store.getState().review).toEqual({ sessionId: SESSION_ID, plan }));
  expect(api.startReview).toHaveBeenCalledTimes(1);
  expect(controller.store.getState().pendingReturn).toBeUndefined();
});

test("a return jump that later fails clears the pending return silently", async () => {
  const away = overviewSession({ ownerId: "planet-b", ownerName: "Laptop" });
  const { controller, api } = shellWith(away);
  await controller.startReview();
  controller.store.setState((s) => ({ sessionView: { ...s.sessionView!, jump: jumpStatus("failed", "op-1") } }));
  expect(controller.store.getState().pendingReturn).toBeUndefined();
  expect(controller.store.getState().actionError).toBeUndefined();
  expect(api.startReview).not.toHaveBeenCalled();
});

test("a return jump that fails to start clears the pending return and shows the failure", async () => {
  const away = overviewSession({ ownerId: "planet-b", ownerName: "Laptop" });
  const { controller, post } = shellWith(away);
  post.mockRejectedValueOnce({ code: "planet_request", message: "planet request failed: no route" });
  await controller.startReview();
  expect(controller.store.getState().pendingReturn).toBeUndefined();
  expect(controller.store.getState().actionError).toBe("planet request failed: no route");
});

test("an existing review is fetched, not started again; a refused cancel keeps it open", async () => {
  const { controller, post, api } = shellWith(overviewSession({ reviewId: "rev-1" }));
  await controller.startReview();
  expect(api.review).toHaveBeenCalledWith(SESSION_ID, "rev-1");
  expect(api.startReview).not.toHaveBeenCalled();

  post.mockRejectedValueOnce("planet request failed: cannot cancel");
  await controller.closeReview();
  expect(controller.store.getState().review?.plan).toBe(plan);
  expect(controller.store.getState().actionError).toBe("planet request failed: cannot cancel");
  await controller.closeReview();
  expect(controller.store.getState().review).toBeUndefined();
});

test.each([
  { name: "the view says it applied", applied: true, receipt: undefined },
  { name: "the plan carries a receipt", applied: false, receipt: { backup: "/home/u/src/.verdanook-backup-1" } },
])("an applied review closes even when the planet refuses to cancel it ($name)", async ({ applied, receipt }) => {
  const { controller, post } = shellWith(overviewSession({ reviewId: "rev-1" }));
  await controller.startReview();
  controller.store.setState((s) => ({ review: { ...s.review!, plan: { ...plan, receipt } } }));
  post.mockRejectedValueOnce("planet request failed: the review was applied");
  await controller.closeReview(applied);
  expect(post).toHaveBeenCalledWith(`/sessions/${SESSION_ID}/reviews/cancel`, undefined);
  expect(controller.store.getState().review).toBeUndefined();
  expect(controller.store.getState().actionError).toBeUndefined();
});

test("Return & review selects the session and opens its review as soon as it is allowed", async () => {
  const { controller, api } = shellWith();
  controller.cache.set(SESSION_ID, controller.store.getState().sessionView!);
  controller.store.setState({ selectedSessionId: undefined, sessionView: undefined });
  controller.returnAndReview(SESSION_ID);
  // The cached view is shown unsynchronized: nothing opens until the poll confirms it.
  expect(api.startReview).not.toHaveBeenCalled();
  expect(controller.store.getState().pendingReview).toBe(SESSION_ID);
  controller.store.setState((s) => ({ sessionView: { ...s.sessionView!, synchronized: true } }));
  await vi.waitFor(() => expect(controller.store.getState().review).toBeDefined());
  expect(controller.store.getState().pendingReview).toBeUndefined();
});

test("a shown draft hides the session and stops its state poll; its created session then takes the deck", async () => {
  const { controller, api } = shellWith();
  controller.start();
  await vi.waitFor(() => expect(api.sessionState).toHaveBeenCalled());
  controller.selectDraft("draft-1");
  const calls = api.sessionState.mock.calls.length;
  expect(controller.store.getState().selectedDraftId).toBe("draft-1");
  expect(controller.store.getState().sessionView).toBeUndefined();
  controller.pollStateNow();
  expect(api.sessionState.mock.calls.length).toBe(calls);

  const removeDraft = vi.fn();
  await controller.sessionCreated(SESSION_ID, removeDraft);
  expect(removeDraft).toHaveBeenCalledOnce();
  expect(controller.store.getState()).toMatchObject({ selectedDraftId: undefined, selectedSessionId: SESSION_ID });
  controller.stop();
});

/** A planet answer held until the test lets it go. */
function held(): { promise: Promise<unknown>; release(): void } {
  let release = () => {};
  const promise = new Promise<unknown>((resolve) => {
    release = () => resolve({});
  });
  return { promise, release };
}

// The review button's enabled state and what its click does never part: a
// click the button lets through opens the review, and while it would be
// refused the button is disabled. One holder of the busy flag finishing
// (a draft's creation, a draft's move) must not enable it under another
// (a session action still running).
test.each([
  { name: "nothing runs", during: [] as ("draft" | "projects")[], waypoint: false, enabled: true },
  { name: "a session action runs", during: [], waypoint: true, enabled: false },
  { name: "a session action runs and a draft's creation ends meanwhile", during: ["draft" as const], waypoint: true, enabled: false },
  { name: "a session action runs and a draft's move ends meanwhile", during: ["projects" as const], waypoint: true, enabled: false },
  { name: "a draft's creation and move both ended", during: ["draft" as const, "projects" as const], waypoint: false, enabled: true },
])("the review button is enabled exactly when its click opens the review: $name", async ({ during, waypoint, enabled }) => {
  const { controller, post, api } = shellWith();
  const answer = held();
  if (waypoint) post.mockImplementationOnce(() => answer.promise);
  const action = waypoint ? controller.waypoint() : Promise.resolve(true);
  for (const holder of during) {
    controller.setBusy(true, holder);
    controller.setBusy(false, holder);
  }
  expect(canReview(controller.store.getState())).toBe(enabled);

  await controller.startReview();
  expect(api.startReview).toHaveBeenCalledTimes(enabled ? 1 : 0);
  expect(controller.store.getState().review !== undefined).toBe(enabled);

  answer.release();
  await action;
  expect(controller.store.getState().busy).toBe(false);
});
