import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { Delivery } from "../backend/types";
import { Button } from "../components";
import { codeText, timeOfDay } from "../model/delivery";
import { compareDeliveries, type DiffKind, type DiffSection } from "../model/diff";

/** How a row that is not the same is marked, in words as well as in colour. */
const KIND_TEXT: Record<DiffKind, string> = { same: "", changed: "changed", added: "only right", removed: "only left" };

function sideTitle(d: Delivery): string {
  const when = timeOfDay(d.at);
  return [`${d.method} ${d.path}`, when, codeText(d), d.replayOf ? "replay" : ""].filter(Boolean).join(" · ");
}

function Value({ text }: { text: string | null }) {
  return text === null ? <span className="compare-none">—</span> : <>{text}</>;
}

function SectionTable({ s, onlyChanges, sides }: { s: DiffSection; onlyChanges: boolean; sides: [string, string] }) {
  const rows = onlyChanges ? s.rows.filter((r) => r.kind !== "same") : s.rows;
  const titleId = useId();
  const summary =
    s.rows.length === 0 ? "nothing on either side" : s.changes === 0 ? "the same" : s.changes === 1 ? "1 difference" : `${s.changes} differences`;
  return (
    <section className="compare-section" aria-labelledby={titleId}>
      <h3 className="compare-title" id={titleId}>
        {s.title}
        <span className={s.changes > 0 ? "compare-summary is-changed" : "compare-summary"}>
          {" "}
          — {summary}
          {s.mode === "json" ? " (as JSON)" : ""}
        </span>
      </h3>
      {rows.length > 0 && (
        <div className="compare-scroll" tabIndex={0} role="group" aria-label={`${s.title} side by side`}>
          <table className="compare-table">
            <thead>
              <tr>
                <th scope="col">{s.mode === "text" ? "Line" : "Field"}</th>
                <th scope="col">{sides[0]}</th>
                <th scope="col">{sides[1]}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={`${i}:${r.key}`} className={`compare-row is-${r.kind}`}>
                  <th scope="row" className="compare-key">
                    {r.key}
                    {r.kind !== "same" && <span className="compare-kind"> {KIND_TEXT[r.kind]}</span>}
                  </th>
                  <td className="compare-value">
                    <Value text={r.left} />
                  </td>
                  <td className="compare-value">
                    <Value text={r.right} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

/**
 * Two deliveries side by side: the request, its headers and body, and the
 * local answer, each with its differences marked. Escape or "Close" closes it.
 */
export function CompareView({
  left,
  right,
  onClose,
  shown = (_name, value) => value,
}: {
  left: Delivery;
  right: Delivery;
  onClose: () => void;
  /** A header's value as this view shows it (secret headers masked); the comparison itself is of the real values. */
  shown?: (name: string, value: string) => string;
}) {
  const sections = useMemo(
    () =>
      compareDeliveries(left, right).map((s) =>
        s.title.endsWith("headers")
          ? {
              ...s,
              rows: s.rows.map((r) => ({
                ...r,
                left: r.left === null ? null : shown(r.key, r.left),
                right: r.right === null ? null : shown(r.key, r.right),
              })),
            }
          : s,
      ),
    [left, right, shown],
  );
  const [onlyChanges, setOnlyChanges] = useState(true);
  const heading = useRef<HTMLHeadingElement>(null);
  const headingId = useId();
  // The focus moves to the comparison when it opens or shows another pair.
  useEffect(() => heading.current?.focus(), [left, right]);
  const total = sections.reduce((n, s) => n + s.changes, 0);
  const sides: [string, string] = [`Left: ${sideTitle(left)}`, `Right: ${sideTitle(right)}`];
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    e.preventDefault();
    onClose();
  };
  return (
    <section className="compare" aria-labelledby={headingId} onKeyDown={onKey} data-testid="comparison">
      <header className="compare-head">
        <h2 className="compare-heading" id={headingId} ref={heading} tabIndex={-1}>
          Comparison — {total === 0 ? "no differences" : total === 1 ? "1 difference" : `${total} differences`}
        </h2>
        <label className="test-case-check">
          <input type="checkbox" checked={onlyChanges} onChange={(e) => setOnlyChanges(e.target.checked)} />
          Only differences
        </label>
        <Button onClick={onClose}>Close comparison</Button>
      </header>
      <p className="compare-sides">
        <span>{sides[0]}</span>
        <span>{sides[1]}</span>
      </p>
      {sections.map((s) => (
        <SectionTable key={s.title} s={s} onlyChanges={onlyChanges} sides={["Left", "Right"]} />
      ))}
    </section>
  );
}
