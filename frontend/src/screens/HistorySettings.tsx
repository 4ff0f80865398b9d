import { useEffect, useId, useRef, useState } from "react";
import { useOptionalBackend } from "../backend/context";
import type { HistoryState } from "../backend/types";
import { Button, TextInput } from "../components";
import { errorText } from "../model/format";

/** "12 deliveries · 3.4 MiB" */
export function historySize(s: Pick<HistoryState, "count" | "bytes">): string {
  const mib = s.bytes / (1024 * 1024);
  const size = mib >= 10 ? mib.toFixed(0) : mib.toFixed(1);
  return `${s.count} ${s.count === 1 ? "delivery" : "deliveries"} · ${size} MiB`;
}

/** A whole number of at least 1 from the field's text, else null. */
function wholeNumber(text: string): number | null {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && Number.isSafeInteger(n) ? n : null;
}

/**
 * The kept history in the settings: where it is and how much of it there is
 * (or why it is not being kept), how long and how much of it to keep, and
 * "Clear history".
 */
export function HistorySettings() {
  const backend = useOptionalBackend();
  const ids = { days: useId(), size: useId() };
  const [state, setState] = useState<HistoryState | null>(null);
  const [days, setDays] = useState("");
  const [maxMiB, setMaxMiB] = useState("");
  const [note, setNote] = useState<{ text: string; bad: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);

  const read = async () => {
    if (!backend || typeof backend.HistoryStatus !== "function") return;
    const s = await backend.HistoryStatus();
    if (!mounted.current) return;
    setState(s);
    setDays(String(s.days));
    setMaxMiB(String(s.maxMiB));
  };
  useEffect(() => {
    mounted.current = true;
    read().catch(() => undefined);
    return () => {
      mounted.current = false;
    };
    // Read once when the screen opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (!backend || !state) return null;

  const run = async (work: () => Promise<void>, done: string) => {
    setBusy(true);
    setNote(null);
    try {
      await work();
      await read();
      if (mounted.current) setNote({ text: done, bad: false });
    } catch (e) {
      if (mounted.current) setNote({ text: errorText(e), bad: true });
    } finally {
      if (mounted.current) setBusy(false);
    }
  };
  const saveRetention = () => {
    const d = wholeNumber(days);
    const m = wholeNumber(maxMiB);
    if (d === null || m === null) {
      setNote({ text: "Days and MiB must be whole numbers of at least 1", bad: true });
      return;
    }
    void run(() => backend.SetHistoryRetention(d, m), "Saved");
  };

  return (
    <section className="history-settings" aria-labelledby={ids.days + "-title"}>
      <h2 className="history-title" id={ids.days + "-title"}>
        History
      </h2>
      <p className="rows-desc" data-testid="history-state">
        {state.kept ? `Kept in ${state.path} — ${historySize(state)}` : `History is not being kept — ${state.reason}`}
      </p>
      <div className="history-controls">
        <label htmlFor={ids.days}>Keep days</label>
        <TextInput id={ids.days} mono className="history-input" value={days} onChange={(e) => setDays(e.target.value)} />
        <label htmlFor={ids.size}>at most MiB</label>
        <TextInput
          id={ids.size}
          mono
          className="history-input"
          value={maxMiB}
          onChange={(e) => setMaxMiB(e.target.value)}
        />
        <Button disabled={busy} onClick={saveRetention}>
          Save limits
        </Button>
        <Button disabled={busy} onClick={() => void run(() => backend.ClearHistory(), "History cleared")}>
          Clear history
        </Button>
        <span role="status" className={note?.bad ? "detail-note is-bad" : "detail-note"}>
          {note?.text ?? ""}
        </span>
      </div>
    </section>
  );
}
