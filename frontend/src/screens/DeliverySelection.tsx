// Picking deliveries out of the list: a check box on each row, and for the
// picked ones a bar that exports them as HAR, saves them as test cases or
// compares two of them. A delivery's details offer the comparisons with the
// previous delivery on its path and, for a replay, with its original. The
// picks outlive filters and pages; the comparison shows above the list.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Backend, Delivery } from "../backend/types";
import { useOptionalBackend } from "../backend/context";
import { Button } from "../components";
import { inTimeOrder, previousOnPath, samePathPattern } from "../model/diff";
import { exportHar, harFileName } from "../model/exports";
import { CompareView } from "./CompareView";
import { offersHistory } from "./useStoredHistory";
import { TestCaseForm } from "./TestCaseForm";
import { shownValue } from "../model/redaction";

interface Selection {
  /** The picked deliveries by id, in the order they were picked. */
  picked: ReadonlyMap<string, Delivery>;
  toggle(d: Delivery): void;
  clear(): void;
  /** Shows `a` and `b` side by side, the earlier on the left. */
  compare(a: Delivery, b: Delivery): void;
  /** The deliveries in memory, newest first: where an earlier one is looked for without a kept history. */
  memory: readonly Delivery[];
}

const SelectionContext = createContext<Selection | null>(null);

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * The picks and the comparison for the deliveries screen below it; `children` go between the bar and the comparison.
 * `reveal`: the selection's exports and test cases keep secret headers whole (the Settings switch), else masked.
 */
export function DeliverySelection({
  memory,
  reveal,
  named = [],
  children,
}: {
  memory: readonly Delivery[];
  reveal: boolean;
  /** The signing setups' own signature headers, masked like the secret ones. */
  named?: readonly string[];
  children: ReactNode;
}) {
  const [picked, setPicked] = useState<ReadonlyMap<string, Delivery>>(new Map());
  const [pair, setPair] = useState<[Delivery, Delivery] | null>(null);
  const shown = useCallback((name: string, value: string) => shownValue(name, value, reveal, named), [reveal, named]);
  // What had the focus when the comparison opened gets it back when it closes.
  const opener = useRef<HTMLElement | null>(null);
  useEffect(() => {
    if (pair || !opener.current) return;
    if (opener.current.isConnected) opener.current.focus();
    opener.current = null;
  }, [pair]);
  const value = useMemo<Selection>(
    () => ({
      picked,
      toggle: (d) =>
        setPicked((m) => {
          const next = new Map(m);
          if (next.has(d.id)) next.delete(d.id);
          else next.set(d.id, d);
          return next;
        }),
      clear: () => setPicked(new Map()),
      compare: (a, b) => {
        opener.current ??= document.activeElement as HTMLElement | null;
        setPair(inTimeOrder(a, b));
      },
      memory,
    }),
    [picked, memory],
  );
  return (
    <SelectionContext.Provider value={value}>
      <SelectionBar reveal={reveal} />
      {pair && (
        <CompareView
          left={pair[0]}
          right={pair[1]}
          onClose={() => setPair(null)}
          shown={shown}
        />
      )}
      {children}
    </SelectionContext.Provider>
  );
}

/** A row's check box; nothing outside a DeliverySelection. */
export function RowSelect({ delivery: d }: { delivery: Delivery }) {
  const selection = useContext(SelectionContext);
  if (!selection) return null;
  return (
    <input
      type="checkbox"
      className="feed-select"
      aria-label={`Select ${d.method} ${d.path}`}
      checked={selection.picked.has(d.id)}
      onChange={() => selection.toggle(d)}
    />
  );
}

type Note = { text: string; bad: boolean } | null;

function NoteLine({ note, testId }: { note: Note; testId: string }) {
  return (
    <span role="status" className={note?.bad ? "detail-note is-bad" : "detail-note"} data-testid={testId}>
      {note?.text ?? ""}
    </span>
  );
}

/** What can be done with the picked deliveries; shown while there are any. */
function SelectionBar({ reveal }: { reveal: boolean }) {
  const selection = useContext(SelectionContext)!;
  const backend = useOptionalBackend();
  const [testForm, setTestForm] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const list = [...selection.picked.values()];
  if (list.length === 0) return null;
  const ids = list.map((d) => d.id);
  const two = list.length === 2;
  return (
    <div className="selection-bar" role="region" aria-label="Selected deliveries">
      <div className="selection-actions">
        <span className="selection-count" data-testid="selection-count">
          {list.length === 1 ? "1 selected" : `${list.length} selected`}
        </span>
        <Button
          disabled={!two}
          title={two ? "Show the two side by side" : "Select exactly two deliveries to compare them"}
          onClick={() => selection.compare(list[0], list[1])}
        >
          Compare
        </Button>
        {backend && typeof backend.ExportHar === "function" && (
          <Button
            title="Save the selected deliveries as a HAR file"
            onClick={() => {
              setNote(null);
              exportHar(backend, {}, ids, harFileName(new Date()), reveal).then(
                (text) => setNote(text ? { text, bad: false } : null),
                (e) => setNote({ text: errorText(e), bad: true }),
              );
            }}
          >
            Export selected
          </Button>
        )}
        {backend && typeof backend.TestCaseFile === "function" && (
          <Button marked={testForm} aria-expanded={testForm} onClick={() => setTestForm((open) => !open)}>
            Save as test cases
          </Button>
        )}
        <Button
          onClick={() => {
            selection.clear();
            setNote(null);
            setTestForm(false);
          }}
        >
          Clear selection
        </Button>
        <NoteLine note={note} testId="selection-note" />
      </div>
      {backend && testForm && <TestCaseForm ids={ids} reveal={reveal} onDone={(text, bad) => setNote({ text, bad })} />}
    </div>
  );
}

/** Pages of the kept history looked through for an earlier delivery on a path. */
const SEARCH_PAGES = 10;

/** The delivery before `d` on its path: over the kept history when there is one, else over `memory`. */
export async function findPrevious(backend: Backend | null, memory: readonly Delivery[], d: Delivery) {
  if (offersHistory(backend)) {
    const filter = { text: samePathPattern(d.path), regex: true, fields: ["path"] };
    const seen: Delivery[] = [];
    try {
      for (let page = 0; page < SEARCH_PAGES; page++) {
        const got = await backend.QueryHistory(filter, seen.length, 500);
        seen.push(...got.deliveries);
        const found = previousOnPath(seen, d);
        if (found || got.deliveries.length === 0 || seen.length >= got.total) return found;
      }
      return null;
    } catch {
      // A history that cannot be searched: what is in memory.
    }
  }
  return previousOnPath(memory, d);
}

/** The original of a replay: from the backend, else from `memory`. */
async function findOriginal(backend: Backend | null, memory: readonly Delivery[], id: string) {
  if (backend && typeof backend.GetDelivery === "function") return backend.GetDelivery(id);
  const found = memory.find((x) => x.id === id);
  if (!found) throw new Error(`no delivery "${id}" in the history`);
  return found;
}

/** In a delivery's details: compare it with the delivery before it on its path, or a replay with its original. */
export function CompareActions({ delivery: d }: { delivery: Delivery }) {
  const selection = useContext(SelectionContext);
  const backend = useOptionalBackend();
  const [note, setNote] = useState<Note>(null);
  if (!selection) return null;
  const withPrevious = () => {
    setNote(null);
    findPrevious(backend, selection.memory, d).then(
      (prev) => (prev ? selection.compare(prev, d) : setNote({ text: "No earlier delivery on this path", bad: false })),
      (e) => setNote({ text: errorText(e), bad: true }),
    );
  };
  const withOriginal = (id: string) => {
    setNote(null);
    findOriginal(backend, selection.memory, id).then(
      (original) => selection.compare(original, d),
      (e) => setNote({ text: errorText(e), bad: true }),
    );
  };
  return (
    <div className="detail-actions">
      <Button onClick={withPrevious} title="Side by side with the delivery before this one on the same path">
        Compare with previous
      </Button>
      {d.replayOf && (
        <Button onClick={() => withOriginal(d.replayOf!)} title="Side by side with the delivery this replay repeats">
          Compare with original
        </Button>
      )}
      <NoteLine note={note} testId="compare-note" />
    </div>
  );
}
