/**
 * The row views of the timeline, one per row type, each memoised on its row
 * object: `logbookRows` hands back the same object for an unchanged row, so
 * a poll that changes nothing renders nothing.
 */
import { Check, ChevronRight, FileText, Search, SquareTerminal } from "lucide-react";
import { memo, useState, type ReactNode, type SyntheticEvent } from "react";
import { ViewBoundary } from "../../ui/error-boundary";
import type { Activity, AssistantRow, TimelineRow, ToolRow, UserRow } from "./logbook-rows";
import { MarkdownText } from "./markdown-text";
import { toolSummary, type ToolIcon } from "./tool-summary";

/** What every row view needs besides its row; one stable object per logbook view. */
export interface RowServices {
  openExternal(url: string): void;
  copyText(text: string): Promise<void>;
  isOpen(callId: string): boolean;
  setOpen(callId: string, open: boolean): void;
}

const ICONS: Record<ToolIcon, typeof FileText> = { file: FileText, search: Search, terminal: SquareTerminal };

const UserRowView = memo(function UserRowView({ row }: { row: UserRow }) {
  const label = row.pending ? "You, Awaiting confirmation" : "You";
  return (
    <article className="v1-message" data-role="user" data-pending={row.pending ? "true" : undefined} aria-label={label}>
      <div className="v1-message-bubble">{row.message.text}</div>
    </article>
  );
});

/** A native disclosure whose body is rendered only while open; `onOpen` hears the reader's toggles. */
function Disclosure(props: {
  className: string;
  status: string;
  initiallyOpen: boolean;
  onOpen?(open: boolean): void;
  summary: ReactNode;
  summaryClass: string;
  children: () => ReactNode;
}) {
  const [open, setOpen] = useState(props.initiallyOpen);
  const onToggle = (event: SyntheticEvent<HTMLDetailsElement>) => {
    const now = event.currentTarget.open;
    if (now === open) return;
    setOpen(now);
    props.onOpen?.(now);
  };
  return (
    <details className={props.className} data-status={props.status} open={open} onToggle={onToggle}>
      <summary className={props.summaryClass}>
        <ChevronRight className="v1-tool-chevron" aria-hidden="true" size={14} />
        {props.summary}
      </summary>
      {open && props.children()}
    </details>
  );
}

function ActivityView({ activity, services }: { activity: Activity; services: RowServices }) {
  const { call, result } = activity;
  const summary = toolSummary(call.name, call.arguments);
  const Icon = ICONS[summary.icon];
  const status = result === undefined ? "running" : result.failed ? "failed" : "completed";
  return (
    <Disclosure
      className="v1-tool"
      status={status}
      initiallyOpen={services.isOpen(call.id)}
      onOpen={(open) => services.setOpen(call.id, open)}
      summaryClass="v1-tool-summary"
      summary={
        <>
          <Icon className="v1-tool-icon" aria-hidden="true" size={14} />
          <span className="v1-tool-label">{summary.label}</span>
          {summary.detail !== undefined && (
            <span className="v1-tool-hint" title={summary.detail}>
              {summary.detail}
            </span>
          )}
          <span className="v1-tool-outcome">
            {result === undefined ? null : result.failed ? (
              <span className="v1-tool-failed">Failed</span>
            ) : (
              <Check aria-label="Completed" role="img" size={14} />
            )}
          </span>
        </>
      }
    >
      {() => (
        <div className="v1-tool-body">
          <p className="v1-tool-name">
            {call.name} <span className="v1-tool-call-id">{call.id}</span>
          </p>
          <pre className="v1-tool-detail">{call.arguments}</pre>
          {result !== undefined && (
            <>
              <p className={result.failed ? "v1-tool-heading v1-tool-failed" : "v1-tool-heading"}>
                {result.failed ? "Tool failed" : "Output"}
              </p>
              {result.text === "" ? (
                <p className="v1-tool-empty">Completed without output.</p>
              ) : (
                <pre className="v1-tool-detail">{result.text}</pre>
              )}
            </>
          )}
        </div>
      )}
    </Disclosure>
  );
}

const AssistantRowView = memo(function AssistantRowView({ row, services }: { row: AssistantRow; services: RowServices }) {
  return (
    <article className="v1-message" data-role="assistant" aria-label="Verdanook">
      {row.message.text !== "" && (
        // Model text is outside input: a renderer failing on it costs this message, not the logbook.
        <ViewBoundary name="message">
          <MarkdownText text={row.message.text} openExternal={services.openExternal} copyText={services.copyText} />
        </ViewBoundary>
      )}
      {row.activities.length > 0 && (
        <div className="v1-tools">
          {row.activities.map((activity) => (
            <ActivityView key={activity.call.id} activity={activity} services={services} />
          ))}
        </div>
      )}
    </article>
  );
});

const ToolRowView = memo(function ToolRowView({ row }: { row: ToolRow }) {
  const { callId, failed, text } = row.message;
  return (
    <article className="v1-message" data-role="tool" aria-label="Verdanook">
      <Disclosure
        className="v1-tool"
        status={failed ? "failed" : "completed"}
        initiallyOpen={false}
        summaryClass="v1-tool-summary v1-tool-result"
        summary={
          <>
            <span className="v1-tool-label">{failed ? "Tool failed" : "Tool result"}</span>
            <span className="v1-tool-call-id">{callId}</span>
          </>
        }
      >
        {() => <pre className="v1-tool-detail">{text}</pre>}
      </Disclosure>
    </article>
  );
});

/** One row of the timeline, rendered by its role. */
export const TimelineRowView = memo(function TimelineRowView({ row, services }: { row: TimelineRow; services: RowServices }) {
  switch (row.message.role) {
    case "user":
      return <UserRowView row={row as UserRow} />;
    case "assistant":
      return <AssistantRowView row={row as AssistantRow} services={services} />;
    case "tool":
      return <ToolRowView row={row as ToolRow} />;
  }
});
