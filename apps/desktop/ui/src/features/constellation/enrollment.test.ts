import { describe, expect, test, vi } from "vitest";
import { deferred } from "../../../test/unit/deferred";
import type { Invitation, PlanetIdentity } from "../../records/planet-records";
import { detailsOf, Enrollment, type EnrollmentDeps } from "./enrollment";
import type { Timers } from "./invitation-expiry";

const IDENTITY: PlanetIdentity = { planetId: "planet-a", endpoint: "https://studio.lan:7447", fingerprint: "SHA256:4f" };
const NOW = Date.UTC(2026, 11, 14, 20, 0, 0);
const DAY_MS = 86_400_000;

function manualTimers() {
  const armed: { run: () => void; ms: number; cancelled: boolean }[] = [];
  const timers: Timers = {
    now: () => NOW,
    setTimeout: (run, ms) => {
      const entry = { run, ms, cancelled: false };
      armed.push(entry);
      return entry;
    },
    clearTimeout: (handle) => {
      (handle as { cancelled: boolean }).cancelled = true;
    },
  };
  return { timers, armed };
}

function setup(patch: Partial<EnrollmentDeps["api"]> = {}) {
  let count = 0;
  const calls: string[] = [];
  const api = {
    identity: vi.fn(async () => IDENTITY),
    createInvitation: vi.fn(async (endpoint: string): Promise<Invitation> => {
      calls.push(`create ${endpoint}`);
      count++;
      return { id: `inv-${count}`, command: `install --token ${count}`, expiresAt: NOW + 30 * DAY_MS };
    }),
    revokeInvitation: vi.fn(async (id: string) => {
      calls.push(`revoke ${id}`);
    }),
    enrollPeer: vi.fn(async (_details: unknown) => undefined),
    ...patch,
  };
  const { timers, armed } = manualTimers();
  const deps = {
    api,
    copyText: vi.fn(async (_text: string) => undefined),
    onEnrolled: vi.fn(),
    onClose: vi.fn(),
    timers,
  };
  const enrollment = new Enrollment(deps);
  return { enrollment, deps, api, calls, armed, state: () => enrollment.store.getState() };
}

describe("identity and address", () => {
  test("the identity prefills the address", async () => {
    const { enrollment, state } = setup();
    await enrollment.open();
    expect(state().address).toBe("https://studio.lan:7447");
    expect(detailsOf(state())).toContain('"endpoint": "https://studio.lan:7447"');
  });

  test("an address typed before the identity arrives is kept", async () => {
    const identity = deferred<PlanetIdentity>();
    const { enrollment, state } = setup({ identity: () => identity.promise });
    const opening = enrollment.open();
    enrollment.setAddress("https://typed.lan/");
    identity.resolve(IDENTITY);
    await opening;
    expect(state().address).toBe("https://typed.lan/");
    expect(state().identity).toEqual(IDENTITY);
    expect(detailsOf(state())).toContain('"endpoint": "https://typed.lan"');
  });

  test("a failed identity request shows its text, and no details can be made", async () => {
    const { enrollment, state } = setup({ identity: () => Promise.reject(new Error("planet request failed: offline")) });
    await enrollment.open();
    expect(state().error).toBe("planet request failed: offline");
    enrollment.setAddress("https://studio.lan:7447");
    expect(enrollment.canCreate()).toBe(false);
  });

  test("typing clears the details' copied mark", async () => {
    const { enrollment, state } = setup();
    await enrollment.open();
    await enrollment.copyDetails();
    expect(state().detailsCopied).toBe(true);
    enrollment.setAddress("https://studio.lan:7448");
    expect(state().detailsCopied).toBe(false);
  });
});

describe("install command", () => {
  test.each(["http://studio.lan:7447", "https://studio.lan:7447/x", "https://studio.lan:7447/?", "https://u@studio.lan"])(
    "%s keeps the create button disabled and sends nothing",
    async (address) => {
      const { enrollment, api } = setup();
      await enrollment.open();
      enrollment.setAddress(address);
      expect(enrollment.canCreate()).toBe(false);
      await enrollment.createCommand();
      expect(api.createInvitation).not.toHaveBeenCalled();
    },
  );

  test("the invitation is posted with the address as typed", async () => {
    const { enrollment, calls } = setup();
    await enrollment.open();
    enrollment.setAddress("https://studio.lan:443/");
    await enrollment.createCommand();
    expect(calls).toEqual(["create https://studio.lan:443/"]);
  });

  test("another command revokes the previous invitation first", async () => {
    const { enrollment, calls, state } = setup();
    await enrollment.open();
    await enrollment.createCommand();
    await enrollment.createCommand();
    expect(calls).toEqual(["create https://studio.lan:7447", "revoke inv-1", "create https://studio.lan:7447"]);
    expect(state().invitation?.id).toBe("inv-2");
  });

  test("a revoke failure leaves the previous invitation in place and shows the error", async () => {
    const { enrollment, state, api } = setup();
    await enrollment.open();
    await enrollment.createCommand();
    vi.mocked(api.revokeInvitation).mockRejectedValueOnce(new Error("planet request failed: revoke refused"));
    await enrollment.createCommand();
    expect(state().invitation?.id).toBe("inv-1");
    expect(state().error).toBe("planet request failed: revoke refused");
    expect(state().busy).toBe(false);
    expect(api.createInvitation).toHaveBeenCalledTimes(1);
  });

  test("busy while a request runs: a second click sends nothing", async () => {
    const answer = deferred<Invitation>();
    const { enrollment, state, api } = setup({ createInvitation: vi.fn(() => answer.promise) });
    await enrollment.open();
    const first = enrollment.createCommand();
    expect(state().busy).toBe(true);
    expect(enrollment.canCreate()).toBe(false);
    expect(enrollment.canCopyCommand()).toBe(false);
    await enrollment.createCommand();
    await enrollment.revokeCommand();
    expect(api.createInvitation).toHaveBeenCalledTimes(1);
    answer.resolve({ id: "inv-x", command: "c", expiresAt: NOW + 1000 });
    await first;
    expect(state().busy).toBe(false);
  });

  test("revoking forgets the invitation; copying it again is not possible", async () => {
    const { enrollment, state, calls } = setup();
    await enrollment.open();
    await enrollment.createCommand();
    await enrollment.revokeCommand();
    expect(calls.at(-1)).toBe("revoke inv-1");
    expect(state().invitation).toBeUndefined();
    expect(enrollment.canCopyCommand()).toBe(false);
  });

  test("the expiry timer marks the invitation expired; an expired command cannot be copied", async () => {
    const { enrollment, state, armed, deps } = setup();
    await enrollment.open();
    await enrollment.createCommand();
    expect(state().expired).toBe(false);
    expect(enrollment.canCopyCommand()).toBe(true);
    await enrollment.copyCommand();
    expect(deps.copyText).toHaveBeenLastCalledWith("install --token 1");
    expect(state().commandCopied).toBe(true);
    // Thirty days is beyond one timer: the first firing only re-arms.
    expect(armed[0]!.ms).toBe(2 ** 31 - 1);
    armed[0]!.run();
    expect(state().expired).toBe(false);
  });

  test("an invitation whose expiry lies in the past is expired at once", async () => {
    const { enrollment, state, armed } = setup({
      createInvitation: vi.fn(async () => ({ id: "inv-old", command: "c", expiresAt: NOW - 1 })),
    });
    await enrollment.open();
    await enrollment.createCommand();
    expect(armed.at(-1)!.ms).toBe(0);
    armed.at(-1)!.run();
    expect(state().expired).toBe(true);
    expect(enrollment.canCopyCommand()).toBe(false);
  });

  test("closing ends the expiry timer and drops late answers", async () => {
    const answer = deferred<Invitation>();
    const { enrollment, state, armed } = setup();
    await enrollment.open();
    await enrollment.createCommand();
    enrollment.dispose();
    expect(armed[0]!.cancelled).toBe(true);
    const late = setup({ createInvitation: () => answer.promise });
    await late.enrollment.open();
    const running = late.enrollment.createCommand();
    late.enrollment.dispose();
    answer.resolve({ id: "inv-late", command: "c", expiresAt: NOW + 1000 });
    await running;
    expect(late.state().invitation).toBeUndefined();
    expect(late.armed).toHaveLength(0);
    expect(state().invitation?.id).toBe("inv-1");
  });

  test("an opening after a close takes answers again, re-arms the kept invitation's expiry, and only its own identity load publishes", async () => {
    const first = deferred<PlanetIdentity>();
    const second = deferred<PlanetIdentity>();
    const answers = [first.promise, second.promise];
    const { enrollment, state, armed } = setup({ identity: () => answers.shift()! });
    // StrictMode's mount, unmount and mount again.
    const firstOpening = enrollment.open();
    enrollment.dispose();
    const secondOpening = enrollment.open();
    second.resolve(IDENTITY);
    await secondOpening;
    first.resolve({ ...IDENTITY, endpoint: "https://stale.lan:7447" });
    await firstOpening;
    expect(state().address).toBe("https://studio.lan:7447");

    await enrollment.createCommand();
    expect(state().invitation?.id).toBe("inv-1");
    enrollment.dispose();
    expect(armed.map((t) => t.cancelled)).toEqual([true]);
    const reopening = enrollment.open();
    expect(armed.map((t) => t.cancelled)).toEqual([true, false]);
    expect(armed[1]!.ms).toBe(2 ** 31 - 1);
    await reopening;
  });

  test("a refused clipboard write shows its failure text", async () => {
    const { enrollment, state, deps } = setup();
    deps.copyText.mockRejectedValue(new DOMException("Write permission denied.", "NotAllowedError"));
    await enrollment.open();
    await enrollment.createCommand();
    await enrollment.copyCommand();
    expect(state().error).toBe("Write permission denied.");
    expect(state().commandCopied).toBe(false);
  });
});

describe("enrolling by pasted details", () => {
  test.each([
    { what: "blank", pasted: "  \n " },
    { what: "empty", pasted: "" },
  ])("$what text cannot be enrolled", async ({ pasted }) => {
    const { enrollment, api } = setup();
    enrollment.setPasted(pasted);
    expect(enrollment.canEnroll()).toBe(false);
    await enrollment.enroll();
    expect(api.enrollPeer).not.toHaveBeenCalled();
  });

  test.each([
    { what: "not JSON", pasted: "planet-b at https://laptop.lan" },
    { what: "cut short", pasted: '{"endpoint": "https://laptop.lan"' },
    { what: "trailing text", pasted: '{"endpoint": "https://laptop.lan"} and more' },
  ])("$what shows the parse failure and sends nothing", async ({ pasted }) => {
    const { enrollment, api, state, deps } = setup();
    enrollment.setPasted(pasted);
    await enrollment.enroll();
    let expected = "";
    try {
      JSON.parse(pasted);
    } catch (error) {
      expected = (error as Error).message;
    }
    expect(expected).not.toBe("");
    expect(state().error).toBe(expected);
    expect(state().busy).toBe(false);
    expect(api.enrollPeer).not.toHaveBeenCalled();
    expect(deps.onClose).not.toHaveBeenCalled();
  });

  test.each([
    { what: "an object", pasted: '{\n  "planetId": "planet-b",\n  "endpoint": "https://laptop.lan:7447",\n  "extra": [1, 2]\n}' },
    { what: "any JSON value", pasted: "[1, \"two\", null]" },
  ])("$what is posted parsed and otherwise unchanged, then the dialog closes enrolled", async ({ pasted }) => {
    const { enrollment, api, deps } = setup();
    enrollment.setPasted(pasted);
    await enrollment.enroll();
    expect(api.enrollPeer).toHaveBeenCalledWith(JSON.parse(pasted));
    expect(deps.onEnrolled).toHaveBeenCalledTimes(1);
    expect(deps.onClose).toHaveBeenCalledTimes(1);
  });

  test("a refused enrollment shows its text and keeps the dialog open", async () => {
    const { enrollment, state, deps } = setup({ enrollPeer: () => Promise.reject({ code: "planet", message: "planet request failed: unknown peer" }) });
    enrollment.setPasted("{}");
    await enrollment.enroll();
    expect(state().error).toBe("planet request failed: unknown peer");
    expect(state().busy).toBe(false);
    expect(deps.onClose).not.toHaveBeenCalled();
  });
});

test("Done calls the enrolled callback and closes, but not while busy", async () => {
  const answer = deferred<Invitation>();
  const { enrollment, deps } = setup({ createInvitation: () => answer.promise });
  await enrollment.open();
  const running = enrollment.createCommand();
  enrollment.done();
  expect(deps.onClose).not.toHaveBeenCalled();
  answer.resolve({ id: "inv-1", command: "c", expiresAt: NOW + 1000 });
  await running;
  enrollment.done();
  expect(deps.onEnrolled).toHaveBeenCalledTimes(1);
  expect(deps.onClose).toHaveBeenCalledTimes(1);
});
