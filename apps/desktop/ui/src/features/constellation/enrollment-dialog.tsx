/**
 * The enrollment dialog: a single-use install command for a new machine,
 * or this planet's public details exchanged by hand with another one.
 * It cannot be closed while a request runs.
 */
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { Button } from "../../ui/button";
import { DialogFrame } from "../../ui/dialog-frame";
import { detailsOf, Enrollment, type EnrollmentDeps } from "./enrollment";
import { timeOfDay } from "./planet-texts";
import "./constellation.css";

export const ENROLL_TITLE = "Enroll a planet";
export const ENROLL_DESCRIPTION =
  "Copy one command to install and enroll a machine you own. Both planets must be reachable over your LAN or VPN.";

/** The planet requests, the clipboard, the close and enrolled callbacks (a queued overview refresh). */
export type EnrollmentDialogProps = EnrollmentDeps;

export function EnrollmentDialog({ api, copyText, onClose, onEnrolled, timers }: EnrollmentDialogProps) {
  // One enrollment per opening of the dialog; it ends with the dialog. A
  // remount of the same dialog (StrictMode's) opens it again.
  const [enrollment] = useState(() => new Enrollment({ api, copyText, onClose, onEnrolled, timers }));
  useEffect(() => {
    void enrollment.open();
    return () => enrollment.dispose();
  }, [enrollment]);
  const state = useStore(enrollment.store);
  const details = detailsOf(state);
  const { invitation, busy } = state;
  return (
    <DialogFrame
      open
      onOpenChange={(open) => !open && onClose()}
      title={ENROLL_TITLE}
      description={ENROLL_DESCRIPTION}
      busy={busy}
      className="v1-enroll-dialog"
    >
      <label className="v1-field">
        <span className="v1-field-label">This planet&apos;s reachable HTTPS address</span>
        <input
          className="v1-text-field"
          value={state.address}
          placeholder="https://planet.example.lan:7447"
          spellCheck={false}
          autoComplete="off"
          disabled={busy || invitation !== undefined}
          onChange={(event) => enrollment.setAddress(event.target.value)}
        />
      </label>
      <p className="v1-field-note">
        Use an address the other planet can reach. Allow this planet&apos;s control TCP port and the next UDP port through its
        firewall.
      </p>
      <div className="v1-enroll-actions">
        <Button variant="primary" disabled={!enrollment.canCreate()} onClick={() => void enrollment.createCommand()}>
          {invitation ? "Create another command" : "Create install command"}
        </Button>
      </div>
      {invitation && (
        <div className="v1-invitation">
          <label className="v1-field">
            <span className="v1-field-label">Run this on the new planet</span>
            <textarea
              className="v1-text-field v1-mono"
              aria-label="Install and enroll command"
              rows={4}
              readOnly
              value={invitation.command}
            />
          </label>
          <p className="v1-field-note" data-expired={state.expired ? "true" : "false"}>
            {state.expired
              ? "This invitation expired. Create another command."
              : `Single use. Expires at ${timeOfDay(invitation.expiresAt)}. Anyone with this command can enroll one machine.`}
          </p>
          <div className="v1-enroll-actions">
            <Button disabled={!enrollment.canCopyCommand()} onClick={() => void enrollment.copyCommand()}>
              {state.commandCopied ? "Command copied" : "Copy install command"}
            </Button>
            <Button variant="quiet" disabled={busy} onClick={() => void enrollment.revokeCommand()}>
              Revoke command
            </Button>
          </div>
        </div>
      )}
      <details className="v1-enroll-advanced">
        <summary>Advanced: exchange public details manually</summary>
        {state.identity && (
          <p className="v1-fingerprint">
            Certificate fingerprint <code>{state.identity.fingerprint}</code>
          </p>
        )}
        <label className="v1-field">
          <span className="v1-field-label">Public details to send</span>
          <textarea
            className="v1-text-field v1-mono"
            rows={5}
            readOnly
            value={details ?? "Enter a valid HTTPS address to export this planet."}
          />
        </label>
        <div className="v1-enroll-actions">
          <Button disabled={details === undefined} onClick={() => void enrollment.copyDetails()}>
            {state.detailsCopied ? "Copied" : "Copy public details"}
          </Button>
        </div>
        <label className="v1-field">
          <span className="v1-field-label">Other planet&apos;s public details</span>
          <textarea
            className="v1-text-field v1-mono"
            rows={5}
            placeholder="Paste the other planet's enrollment JSON"
            spellCheck={false}
            value={state.pasted}
            onChange={(event) => enrollment.setPasted(event.target.value)}
          />
        </label>
        <p className="v1-field-note">
          Check the certificate fingerprint with the other planet before enrolling. Enrollment grants membership in your trust
          domain.
        </p>
        <div className="v1-enroll-actions">
          <Button variant="primary" disabled={!enrollment.canEnroll()} onClick={() => void enrollment.enroll()}>
            {busy ? "Enrolling…" : "Enroll planet"}
          </Button>
        </div>
      </details>
      {state.error !== undefined && (
        <p className="v1-enroll-error" role="alert">
          {state.error}
        </p>
      )}
      <div className="v1-enroll-footer">
        <Button disabled={busy} onClick={() => enrollment.done()}>
          Done
        </Button>
      </div>
    </DialogFrame>
  );
}
