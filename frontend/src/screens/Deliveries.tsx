import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { Delivery, Matcher } from "../backend/types";
import { BrandBadge, Button, Chip, MatcherEditor, MethodBadge, SmallTag, StatusDot, TextInput } from "../components";
import { useOptionalBackend } from "../backend/context";
import { codeBad, codeText, compactBody, detailRows, prettyBody, responseRows, rowSummary, signatureGood } from "../model/delivery";
import { INITIAL_FEED, PAGE_SIZE, feedView, isHeld, liveChip, newArrivalsCount, newArrivalsText, reduceFeed, type FeedAction, type FeedState } from "../model/feed";
import { copyMatcher, defaultFilter, filterActive, filterDeliveries, searchInvalid } from "../model/filter";
import { exportHar, harFileName } from "../model/exports";
import { CompareActions, DeliverySelection, RowSelect } from "./DeliverySelection";
import type { DeliveriesProps } from "./props";
import { TestCaseForm } from "./TestCaseForm";
import { ReplayEditor } from "./ReplayEditor";
import { useStoredHistory } from "./useStoredHistory";

interface RowTexts {
  summary: string;
  compact: string;
}

// Deliveries are never changed once received, so their texts are worked out once.
const rowTextCache = new WeakMap<Delivery, RowTexts>();

function rowTexts(d: Delivery): RowTexts {
  let t = rowTextCache.get(d);
  if (!t) {
    t = { summary: rowSummary(d.body), compact: compactBody(d.body) };
    rowTextCache.set(d, t);
  }
  return t;
}

/** React keys from the ids, which may repeat across tunnel runs. */
function uniqueKeys(rows: readonly Delivery[]): string[] {
  const seen = new Map<string, number>();
  return rows.map((d) => {
    const n = seen.get(d.id) ?? 0;
    seen.set(d.id, n + 1);
    return n === 0 ? d.id : `${d.id}#${n}`;
  });
}

const NO_NAMES: readonly string[] = [];

/** The webhooks that reached this machine: searchable, filterable, pageable, inspectable. */
export function Deliveries({
  deliveries,
  snapshot,
  endpoints,
  onSaveAsRule,
  showSecrets,
  signatureHeaders = NO_NAMES,
}: DeliveriesProps) {
  const [filter, setFilter] = useState<Matcher>(defaultFilter);
  const [panelOpen, setPanelOpen] = useState(false);
  const [feed, setFeed] = useState<FeedState>(INITIAL_FEED);
  const [exportNote, setExportNote] = useState<{ text: string; bad: boolean } | null>(null);
  const panelId = useId();
  const feedTitleId = useId();
  const filtersButton = useRef<HTMLButtonElement>(null);
  const feedList = useRef<HTMLDivElement>(null);
  // Bumped when the focused new-arrivals pill goes away: the focus moves on to the newest row.
  const [focusNewest, setFocusNewest] = useState(0);
  useEffect(() => {
    if (focusNewest > 0) feedList.current?.querySelector<HTMLElement>(".feed-row")?.focus();
  }, [focusNewest]);

  const backend = useOptionalBackend();
  const filtered = useMemo(() => filterDeliveries(deliveries, filter), [deliveries, filter]);
  // Over the kept history when the backend has one, else over the deliveries in memory.
  const stored = useStoredHistory(backend, filter, feed.page, isHeld(feed), deliveries);
  const memoryView = feedView(filtered, feed);
  const view = stored.feed ? storedView(stored.feed, feed) : memoryView;
  const listed = stored.feed ? stored.feed.latest : filtered.length;
  const everything = stored.feed ? stored.feed.all : deliveries.length;
  const active = filterActive(filter);
  const chip = liveChip(snapshot.connected, view.held);
  const rowKeys = uniqueKeys(view.pageRows);

  // The list handed along is the filtered list on screen at the moment of the action.
  const act = (action: FeedAction) => setFeed((s) => reduceFeed(s, action, stored.feed ? [] : filtered));

  const changeFilter = (next: Matcher) => {
    setFilter(next);
    const refiltered = filterDeliveries(deliveries, next);
    setFeed((s) => reduceFeed(s, { type: "filterChanged" }, refiltered));
  };

  return (
    <div className="deliveries">
      <h1 className="screen-title">Deliveries</h1>
      <p className="screen-subtitle">Every webhook forwarded to this machine. Click a row to inspect it.</p>
      {stored.state && !stored.state.kept && (
        <p className="history-note" role="status" data-testid="history-note">
          History is not being kept — {stored.state.reason}
        </p>
      )}

      <div className="toolbar">
        <div className="search-group">
          <TextInput
            aria-label="Search"
            value={filter.text ?? ""}
            placeholder={filter.regex ? "regex over path, body, source…" : "search path, body, source, rule…"}
            invalid={searchInvalid(filter)}
            onChange={(e) => changeFilter({ ...filter, text: e.target.value })}
          />
          <Chip
            marked={!!filter.regex}
            title="Regex"
            aria-label="Regex"
            onClick={() => changeFilter({ ...filter, regex: !filter.regex })}
          >
            .*
          </Chip>
        </div>
        <Button
          ref={filtersButton}
          marked={panelOpen}
          aria-expanded={panelOpen}
          aria-controls={panelOpen ? panelId : undefined}
          onClick={() => setPanelOpen(!panelOpen)}
        >
          {active ? "Filters •" : "Filters"}
        </Button>
        {feed.paused ? (
          <Button variant="primary" onClick={() => act({ type: "togglePause" })}>
            Resume
          </Button>
        ) : (
          <Button onClick={() => act({ type: "togglePause" })}>Pause</Button>
        )}
        {active && (
          <Button title="Create a forward rule from this filter" onClick={() => onSaveAsRule(copyMatcher(filter))}>
            Save as rule
          </Button>
        )}
        {backend && typeof backend.ExportHar === "function" && (
          <Button
            title={
              showSecrets
                ? "Save the deliveries that pass the filter as a HAR file"
                : "Save the deliveries that pass the filter as a HAR file, secret headers masked"
            }
            onClick={() => {
              setExportNote(null);
              exportHar(backend, filter, [], harFileName(new Date()), !!showSecrets).then(
                (text) => setExportNote({ text, bad: false }),
                (e) => setExportNote({ text: errorText(e), bad: true }),
              );
            }}
          >
            Export HAR
          </Button>
        )}
      </div>
      {exportNote && exportNote.text !== "" && (
        <p role="status" className={exportNote.bad ? "detail-note is-bad" : "detail-note"} data-testid="export-note">
          {exportNote.text}
        </p>
      )}

      {panelOpen && (
        <div
          className="filters-panel"
          id={panelId}
          role="region"
          aria-label="Filters"
          onKeyDown={(e) => {
            // Escape closes the panel (an open endpoint menu inside takes it first).
            if (e.key !== "Escape" || e.defaultPrevented) return;
            e.preventDefault();
            setPanelOpen(false);
            filtersButton.current?.focus();
          }}
        >
          <MatcherEditor
            value={filter}
            onChange={changeFilter}
            endpoints={endpoints}
            showSearch={false}
            showStatus
            showSearchIn
          />
          {active && (
            <div>
              <Button onClick={() => changeFilter(defaultFilter())}>Clear filters</Button>
            </div>
          )}
        </div>
      )}

      {/* Always there, so that a screen reader hears each new count. */}
      <div className="sr-only" role="status" data-testid="arrivals-announcer">
        {view.newCount > 0 ? newArrivalsCount(view.newCount) : ""}
      </div>
      {view.newCount > 0 && (
        <div className="new-pill-row">
          <button
            type="button"
            className="new-pill"
            onClick={(e) => {
              const hadFocus = document.activeElement === e.currentTarget;
              act({ type: "resumeLive" });
              if (hadFocus) setFocusNewest((n) => n + 1);
            }}
          >
            {newArrivalsText(view.newCount)}
          </button>
        </div>
      )}

      <DeliverySelection memory={deliveries} reveal={!!showSecrets} named={signatureHeaders}>
      <section className="feed" aria-labelledby={feedTitleId}>
        <header className="feed-head">
          <h2 className="feed-title" id={feedTitleId}>
            Live feed
          </h2>
          <span className="feed-count" data-testid="feed-count">
            {active ? `${listed} / ${everything}` : listed}
          </span>
          <span className={chip.good ? "live-chip is-good" : "live-chip"} data-testid="live-chip">
            <StatusDot tone={chip.tone} live={chip.live} />
            {chip.text}
          </span>
        </header>
        <div className="feed-list" ref={feedList}>
          {view.pageRows.length === 0 ? (
            <div className="feed-empty">
              {everything === 0
                ? "No deliveries yet. Trigger a webhook to see it here."
                : "No deliveries match the filter."}
            </div>
          ) : (
            view.pageRows.map((d, i) => (
              <DeliveryRow
                key={rowKeys[i]}
                delivery={d}
                open={feed.openRow === d.id}
                onToggle={() => act({ type: "toggleRow", id: d.id })}
                showSecrets={!!showSecrets}
                named={signatureHeaders}
              />
            ))
          )}
        </div>
        {view.totalPages > 1 && (
          <nav className="pager" aria-label="Pages">
            <Button disabled={view.currentPage <= 1} onClick={() => act({ type: "goToPage", page: view.currentPage - 1 })}>
              ‹ Prev
            </Button>
            <span className="pager-text mono" data-testid="page-text">
              Page {view.currentPage} / {view.totalPages}
            </span>
            <Button
              disabled={view.currentPage >= view.totalPages}
              onClick={() => act({ type: "goToPage", page: view.currentPage + 1 })}
            >
              Next ›
            </Button>
          </nav>
        )}
      </section>
      </DeliverySelection>
    </div>
  );
}

/** The feed over one page of kept history: the rows as read, held or not; new arrivals counted by the backend. */
function storedView(stored: { rows: readonly Delivery[]; total: number; latest: number }, state: FeedState) {
  const held = isHeld(state);
  const totalPages = Math.max(1, Math.ceil(stored.total / PAGE_SIZE));
  return {
    held,
    newCount: held ? Math.max(0, stored.latest - stored.total) : 0,
    totalPages,
    currentPage: Math.min(Math.max(1, state.page), totalPages),
    pageRows: stored.rows,
  };
}

function DeliveryRow({
  delivery: d,
  open,
  onToggle,
  showSecrets,
  named,
}: {
  delivery: Delivery;
  open: boolean;
  onToggle: () => void;
  showSecrets: boolean;
  named: readonly string[];
}) {
  const { summary, compact } = rowTexts(d);
  const detailId = useId();
  const rowRef = useRef<HTMLDivElement>(null);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onToggle();
    }
  };
  // Escape on the row or anywhere in its details closes them; the focus goes back to the row.
  const onItemKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || !open || e.defaultPrevented) return;
    e.preventDefault();
    onToggle();
    rowRef.current?.focus();
  };
  return (
    <div className={open ? "feed-item is-open" : "feed-item"} onKeyDown={onItemKey}>
      <RowSelect delivery={d} />
      <div
        ref={rowRef}
        className="feed-row"
        role="button"
        tabIndex={0}
        aria-expanded={open}
        aria-controls={open ? detailId : undefined}
        onClick={onToggle}
        onKeyDown={onKey}
      >
        <span className="feed-method">
          <MethodBadge method={d.method} />
        </span>
        <span className="feed-path-block">
          <span className="feed-path" title={d.path}>
            {d.path}
          </span>
          {summary !== "" && (
            <span className="feed-summary" title={compact}>
              {summary}
            </span>
          )}
        </span>
        <span className="feed-badges">
          {d.endpoint && <BrandBadge title="endpoint">{d.endpoint}</BrandBadge>}
          {d.rule && <SmallTag title="rule">{d.rule}</SmallTag>}
          {d.transformed && (
            <SmallTag title="transformed" label="transformed" warn>
              ⚡
            </SmallTag>
          )}
          {d.replayOf && <SmallTag title={`replay of ${d.replayOf}`}>{d.edited ? "edited" : "replay"}</SmallTag>}
          {d.signature && (
            <SmallTag title="signature" warn={!signatureGood(d.signature)}>
              {signatureGood(d.signature) ? "signed" : d.signature}
            </SmallTag>
          )}
        </span>
        <span className="feed-latency">{d.durationMs}ms</span>
        <span className={codeBad(d) ? "feed-code is-bad" : "feed-code is-good"}>{codeText(d)}</span>
      </div>
      {open && <DeliveryDetail id={detailId} delivery={d} showSecrets={showSecrets} named={named} />}
    </div>
  );
}

/** Puts text on the clipboard: the Clipboard API, else a selected text area and the copy command. */
async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Falls through to the older way.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("the clipboard is not available");
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

type DetailSide = "request" | "response";

function DeliveryDetail({
  id,
  delivery: d,
  showSecrets,
  named,
}: {
  id: string;
  delivery: Delivery;
  showSecrets: boolean;
  named: readonly string[];
}) {
  const backend = useOptionalBackend();
  const [side, setSide] = useState<DetailSide>("request");
  // Secret headers stay masked in this view until the user reveals them here
  // (or the settings show them everywhere).
  const [reveal, setReveal] = useState(showSecrets);
  const [editing, setEditing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ text: string; bad: boolean } | null>(null);
  const [testForm, setTestForm] = useState(false);

  const replay = (resign: boolean) => {
    if (!backend) return;
    setBusy(true);
    setNote(null);
    (resign ? backend.ReplayResigned(d.id) : backend.ReplayDelivery(d.id)).then(
      (entry) => setNote({ text: `Replayed — ${codeText(entry)}`, bad: codeBad(entry) }),
      (e) => setNote({ text: errorText(e), bad: true }),
    ).finally(() => setBusy(false));
  };
  const copyCurl = () => {
    if (!backend) return;
    setNote(null);
    (reveal ? backend.RevealedCurlCommand(d.id) : backend.CurlCommand(d.id)).then(copyText).then(
      () => setNote({ text: "Copied as cURL", bad: false }),
      (e) => setNote({ text: errorText(e), bad: true }),
    );
  };

  const sideClass = (s: DetailSide) => (side === s ? "detail-side is-current" : "detail-side");
  const answerRows = responseRows(d, reveal, named);
  return (
    <div className="detail" id={id} role="region" aria-label="Delivery details" data-testid="delivery-detail">
      <div className="detail-tabs" role="tablist" aria-label="Request and response">
        {(["request", "response"] as const).map((s) => (
          <button
            key={s}
            type="button"
            role="tab"
            aria-selected={side === s}
            className={side === s ? "detail-tab is-current" : "detail-tab"}
            onClick={() => setSide(s)}
          >
            {s === "request" ? "Request" : "Response"}
          </button>
        ))}
      </div>
      <div className="detail-sides">
        <section className={sideClass("request")} aria-label="Request">
          <div className="detail-label">Request</div>
          <DetailGrid rows={detailRows(d, undefined, reveal, named)} />
          {d.body ? (
            <>
              <div className="detail-label">Payload</div>
              {/* Focusable, so that a long payload scrolls with the keyboard. */}
              <pre className="payload selectable" tabIndex={0} aria-label="Payload">{prettyBody(d.body)}</pre>
            </>
          ) : null}
        </section>
        <section className={sideClass("response")} aria-label="Response" data-testid="delivery-response">
          <div className="detail-label">Response</div>
          {answerRows.length === 0 ? (
            <p className="detail-empty">No answer recorded.</p>
          ) : (
            <DetailGrid rows={answerRows} />
          )}
          {d.response?.body ? (
            <>
              <div className="detail-label">Body</div>
              <pre className="payload selectable" tabIndex={0} aria-label="Response body">{prettyBody(d.response.body)}</pre>
            </>
          ) : null}
        </section>
      </div>
      {backend && editing && (
        <ReplayEditor
          delivery={d}
          reveal={reveal}
          named={named}
          onDone={(done) => {
            setEditing(false);
            setNote(done);
          }}
          onCancel={() => setEditing(false)}
        />
      )}
      {backend && !editing && (
        <div className="detail-actions">
          <Button onClick={() => replay(false)} disabled={busy} title="Send this request to the local server again">
            {busy ? "Replaying…" : "Replay"}
          </Button>
          <Button onClick={() => setEditing(true)} disabled={busy} title="Change method, path, headers or body, then send">
            Edit and replay
          </Button>
          {d.signature && (
            <Button
              onClick={() => replay(true)}
              disabled={busy}
              title="Send it again with a fresh timestamp and signature from the endpoint's signing secret"
            >
              Re-sign and replay
            </Button>
          )}
          <Button onClick={copyCurl} title="Copy a curl command that makes this request">
            Copy as cURL
          </Button>
          {typeof backend.TestCaseFile === "function" && (
            <Button onClick={() => setTestForm((open) => !open)} marked={testForm} aria-expanded={testForm}>
              Save as test case
            </Button>
          )}
          {typeof backend.ExportHar === "function" && (
            <Button
              onClick={() => {
                setNote(null);
                exportHar(backend, {}, [d.id], harFileName(new Date()), reveal).then(
                  (text) => setNote(text ? { text, bad: false } : null),
                  (e) => setNote({ text: errorText(e), bad: true }),
                );
              }}
            >
              Export HAR
            </Button>
          )}
          <Button
            aria-pressed={reveal}
            onClick={() => setReveal(!reveal)}
            title="Show or mask Authorization, cookie, API-key and signature headers in this view"
          >
            {reveal ? "Hide secrets" : "Reveal secrets"}
          </Button>
          <span role="status" className={note?.bad ? "detail-note is-bad" : "detail-note"}>
            {note?.text ?? ""}
          </span>
        </div>
      )}
      {backend && testForm && <TestCaseForm ids={[d.id]} reveal={reveal} onDone={(text, bad) => setNote({ text, bad })} />}
      <CompareActions delivery={d} />
    </div>
  );
}

function DetailGrid({ rows }: { rows: [string, string][] }) {
  return (
    <div className="detail-grid">
      {rows.map(([key, value], i) => (
        <div className="detail-line" key={`${i}:${key}`}>
          <span className="detail-key" title={key}>
            {key}
          </span>
          <span className="detail-value">{value}</span>
        </div>
      ))}
    </div>
  );
}
