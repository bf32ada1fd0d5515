import { Folder, User } from "lucide-react";
import type { ViewSession } from "../../records/logbook-types";

/** The origin folder's last path component (a trailing "/" ignored), else the whole origin. */
export function folderName(origin: string): string {
  const trimmed = origin.endsWith("/") ? origin.slice(0, -1) : origin;
  const last = trimmed.slice(trimmed.lastIndexOf("/") + 1);
  return last === "" ? origin : last;
}

/** The line under the composer (or the archived banner): folder, owner and the link's state. */
export interface SessionStatusLineProps {
  session: ViewSession;
  connection: string;
  synchronized: boolean;
}

export function SessionStatusLine({ session, connection, synchronized }: SessionStatusLineProps) {
  const connected = connection === "Connected";
  return (
    <div className="v1-composer-status">
      <span className="v1-status-folder" title={session.origin}>
        <Folder aria-hidden="true" size={12} />
        {folderName(session.origin)}
      </span>
      <span className="v1-status-owner" title={`Current owner: ${session.ownerName}`}>
        <User aria-hidden="true" size={12} />
        {session.ownerName}
      </span>
      <span
        className="v1-connection"
        data-connected={connected ? "true" : "false"}
        data-synchronized={synchronized ? "true" : "false"}
      >
        <span className="v1-health-dot" data-health={connected ? "healthy" : undefined} aria-hidden="true" />
        {connection}
      </span>
    </div>
  );
}
