import { useEffect, useState } from "react";
import { Button, Segmented, StrokeIcon } from "../components";
import { clockTime, entryText, isError, kindLabel, type ActivityEntry, type ActivityState } from "../model/activity";

export interface ActivityProps {
  activity: ActivityState;
  /** Marks everything listed as seen while the screen is shown. */
  onViewing: (on: boolean) => void;
  onClear: () => void;
}

type Show = "all" | "errors";

const SHOW_OPTIONS = [
  { value: "all", label: "All" },
  { value: "errors", label: "Errors" },
] as const;

/** "is-security" or "is-error" for the rows that are marked. */
function mark(kind: string): string {
  if (kind === "security") return "is-security";
  return isError(kind) ? "is-error" : "";
}

/** The tunnel's own messages, newest first: time, kind and message, errors and security marked. */
export function Activity({ activity, onViewing, onClear }: ActivityProps) {
  const [show, setShow] = useState<Show>("all");
  useEffect(() => {
    onViewing(true);
    return () => onViewing(false);
  }, [onViewing]);

  const listed = show === "all" ? activity.entries : activity.entries.filter((e) => isError(e.kind));
  return (
    <div className="activity">
      <h1 className="screen-title">Activity</h1>
      <p className="screen-subtitle">The tunnel’s own messages since this window opened, newest first.</p>
      <div className="activity-bar">
        <Segmented label="Show" options={SHOW_OPTIONS} value={show} onChange={setShow} />
        <span className="activity-count" data-testid="activity-count">
          {listed.length === 1 ? "1 message" : `${listed.length} messages`}
        </span>
        <Button className="push-right" disabled={activity.entries.length === 0} onClick={onClear}>
          Clear
        </Button>
      </div>
      {listed.length === 0 ? (
        <p className="activity-empty">{show === "all" ? "No messages from the tunnel yet." : "No errors."}</p>
      ) : (
        <table className="activity-table">
          <caption className="sr-only">Tunnel messages, newest first</caption>
          <thead>
            <tr>
              <th scope="col">Time</th>
              <th scope="col">Kind</th>
              <th scope="col">Message</th>
            </tr>
          </thead>
          <tbody>
            {listed.map((e) => (
              <ActivityRow key={e.id} entry={e} />
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

/** A shield for security, a circled "!" for the other errors; the kind's text says the same in words. */
function MarkIcon({ security }: { security: boolean }) {
  return (
    <StrokeIcon className="activity-mark" size={13} strokeWidth={2.4}>
      {security ? (
        <path d="M12 3l8 3v6c0 4.5-3.4 7.8-8 9-4.6-1.2-8-4.5-8-9V6z" />
      ) : (
        <>
          <circle cx={12} cy={12} r={9} />
          <path d="M12 7.5v5.5M12 16.5v.01" />
        </>
      )}
    </StrokeIcon>
  );
}

function ActivityRow({ entry }: { entry: ActivityEntry }) {
  const marked = mark(entry.kind);
  return (
    <tr className={marked ? `activity-row ${marked}` : "activity-row"} data-kind={entry.kind}>
      <td className="activity-time">
        <time dateTime={new Date(entry.at).toISOString()}>{clockTime(entry.at)}</time>
      </td>
      <td className="activity-kind">
        {marked && <MarkIcon security={entry.kind === "security"} />}
        {kindLabel(entry.kind)}
      </td>
      <td className="activity-message">{entryText(entry)}</td>
    </tr>
  );
}
