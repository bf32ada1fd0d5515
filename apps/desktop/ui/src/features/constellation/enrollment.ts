/**
 * The enrollment dialog's state and its requests, without React: this
 * planet's identity, the address the other planet reaches it at, the
 * current install invitation with its expiry, and enrollment by pasted
 * public details. The busy flag is the in-flight mark of every request;
 * answers that arrive after the dialog closed change nothing.
 *
 * A close may be followed by an opening again: React's StrictMode mounts
 * the dialog, unmounts it and mounts it again, keeping this object. The
 * new opening takes answers again, re-arms the expiry timer of a kept
 * invitation and loads the identity afresh; only the latest load publishes.
 */
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../api/error-text";
import type { PlanetApi } from "../../api/planet-api";
import type { Invitation, PlanetIdentity } from "../../records/planet-records";
import { realTimers, watchExpiry, type Timers } from "./invitation-expiry";
import { publicDetails } from "./public-details";

export interface EnrollmentState {
  identity?: PlanetIdentity;
  /** The address as typed (or prefilled from the identity). */
  address: string;
  /** The user typed an address: the identity no longer prefills it. */
  typed: boolean;
  /** The other planet's public details, as pasted. */
  pasted: string;
  invitation?: Invitation;
  expired: boolean;
  error?: string;
  busy: boolean;
  commandCopied: boolean;
  detailsCopied: boolean;
}

export interface EnrollmentDeps {
  api: Pick<PlanetApi, "identity" | "createInvitation" | "revokeInvitation" | "enrollPeer">;
  /** Writes text to the clipboard; rejects when the clipboard refuses. */
  copyText(text: string): Promise<void>;
  /** The enrolled callback: a queued overview refresh. */
  onEnrolled(): void;
  onClose(): void;
  timers?: Timers;
}

const initial: EnrollmentState = {
  address: "",
  typed: false,
  pasted: "",
  expired: false,
  busy: false,
  commandCopied: false,
  detailsCopied: false,
};

/** The public details of a state, or undefined while they cannot be made. */
export function detailsOf(state: EnrollmentState): string | undefined {
  return publicDetails(state.identity, state.address);
}

export class Enrollment {
  readonly store: StoreApi<EnrollmentState> = createStore<EnrollmentState>(() => ({ ...initial }));
  private readonly timers: Timers;
  private stopExpiry: (() => void) | undefined;
  /** Between an opening and its close; answers in between are taken. */
  private live = true;
  /** Counts identity loads; an answer publishes only while its load is the latest. */
  private loads = 0;

  constructor(private readonly deps: EnrollmentDeps) {
    this.timers = deps.timers ?? realTimers;
  }

  private get state(): EnrollmentState {
    return this.store.getState();
  }

  private set(patch: Partial<EnrollmentState>): void {
    if (this.live) this.store.setState(patch);
  }

  /**
   * Takes answers (again, after a close), and loads the identity, which
   * prefills the address with its endpoint unless the user typed first.
   */
  async open(): Promise<void> {
    this.live = true;
    this.armExpiry();
    const load = ++this.loads;
    try {
      const identity = await this.deps.api.identity();
      if (load !== this.loads) return;
      this.set(this.state.typed ? { identity } : { identity, address: identity.endpoint });
    } catch (failure) {
      if (load === this.loads) this.set({ error: errorText(failure) });
    }
  }

  /** Ends the expiry timer and drops every later answer, until an opening again. */
  dispose(): void {
    this.live = false;
    this.stopExpiry?.();
    this.stopExpiry = undefined;
  }

  setAddress(address: string): void {
    this.set({ address, typed: true, detailsCopied: false });
  }

  setPasted(pasted: string): void {
    this.set({ pasted });
  }

  canCreate(): boolean {
    return !this.state.busy && detailsOf(this.state) !== undefined;
  }

  private keepInvitation(invitation: Invitation | undefined): void {
    this.set({ invitation, expired: false });
    this.armExpiry();
  }

  /** Watches the kept invitation's expiry while open and not yet expired; ends any earlier watch. */
  private armExpiry(): void {
    this.stopExpiry?.();
    this.stopExpiry = undefined;
    const { invitation, expired } = this.state;
    if (invitation && !expired && this.live) {
      this.stopExpiry = watchExpiry(invitation.expiresAt, () => this.set({ expired: true }), this.timers);
    }
  }

  /** Makes an install command; a previous invitation is revoked first and forgotten. */
  async createCommand(): Promise<void> {
    if (!this.canCreate()) return;
    this.set({ busy: true, error: undefined, commandCopied: false, detailsCopied: false });
    try {
      const previous = this.state.invitation;
      if (previous) {
        await this.deps.api.revokeInvitation(previous.id);
        this.keepInvitation(undefined);
      }
      const invitation = await this.deps.api.createInvitation(this.state.address);
      if (this.live) this.keepInvitation(invitation);
    } catch (failure) {
      this.set({ error: errorText(failure) });
    } finally {
      this.set({ busy: false });
    }
  }

  async revokeCommand(): Promise<void> {
    const invitation = this.state.invitation;
    if (this.state.busy || !invitation) return;
    this.set({ busy: true, error: undefined });
    try {
      await this.deps.api.revokeInvitation(invitation.id);
      this.keepInvitation(undefined);
    } catch (failure) {
      this.set({ error: errorText(failure) });
    } finally {
      this.set({ busy: false });
    }
  }

  canCopyCommand(): boolean {
    return !this.state.busy && !this.state.expired && this.state.invitation !== undefined;
  }

  async copyCommand(): Promise<void> {
    const invitation = this.state.invitation;
    if (!this.canCopyCommand() || !invitation) return;
    try {
      await this.deps.copyText(invitation.command);
      this.set({ commandCopied: true });
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  }

  async copyDetails(): Promise<void> {
    const details = detailsOf(this.state);
    if (details === undefined) return;
    try {
      await this.deps.copyText(details);
      this.set({ detailsCopied: true });
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  }

  canEnroll(): boolean {
    return !this.state.busy && this.state.pasted.trim() !== "";
  }

  /** Posts the pasted details, parsed as JSON and otherwise unchanged; text that is not JSON sends nothing. */
  async enroll(): Promise<void> {
    if (!this.canEnroll()) return;
    this.set({ busy: true, error: undefined });
    try {
      const details: unknown = JSON.parse(this.state.pasted);
      await this.deps.api.enrollPeer(details);
      if (!this.live) return;
      this.set({ busy: false });
      this.deps.onEnrolled();
      this.deps.onClose();
    } catch (failure) {
      this.set({ error: errorText(failure) });
    } finally {
      this.set({ busy: false });
    }
  }

  done(): void {
    if (this.state.busy) return;
    this.deps.onEnrolled();
    this.deps.onClose();
  }
}
