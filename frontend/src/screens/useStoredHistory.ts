// The deliveries screen over the history the backend keeps on disk: the page
// of entries that pass the filter, asked of the backend (QueryHistory) when
// the filter or the page changes and, while the feed is live, when a delivery
// arrives. While the feed is held only the number of matching entries is
// asked again, so the rows stay still and the new-arrivals count grows.
import { useEffect, useRef, useState } from "react";
import type { Backend, Delivery, HistoryState, Matcher } from "../backend/types";
import { PAGE_SIZE } from "../model/feed";
import { filterActive } from "../model/filter";

export interface StoredFeed {
  /** The rows of the page asked for. */
  rows: readonly Delivery[];
  /** Matching entries when those rows were read. */
  total: number;
  /** Matching entries now (grows while the feed is held). */
  latest: number;
  /** Every stored entry. */
  all: number;
}

/** Whether the backend offers the stored history at all. */
export function offersHistory(backend: Backend | null): backend is Backend {
  return !!backend && typeof backend.QueryHistory === "function";
}

const EVERYTHING: Matcher = {};

/**
 * The stored feed for `filter` and `page`; null until the first answer, and
 * for good when the backend has no stored history or refuses the query (the
 * screen then works on the deliveries in memory).
 */
export function useStoredHistory(
  backend: Backend | null,
  filter: Matcher,
  page: number,
  held: boolean,
  arrivals: unknown,
): { feed: StoredFeed | null; state: HistoryState | null } {
  const enabled = offersHistory(backend);
  const [feed, setFeed] = useState<StoredFeed | null>(null);
  const [failed, setFailed] = useState(false);
  const [state, setState] = useState<HistoryState | null>(null);
  const key = JSON.stringify(filter) + "|" + page;
  // One question at a time; arrivals meanwhile ask once more at its end.
  const busy = useRef(false);
  const again = useRef<null | (() => void)>(null);
  const shownKey = useRef("");
  // While held, the page numbers count from the matching entries there were
  // when the hold began, so later pages do not shift as deliveries arrive.
  const heldAt = useRef<number | null>(null);
  const latestSeen = useRef(0);

  useEffect(() => {
    if (!enabled || typeof backend.HistoryStatus !== "function") return;
    let live = true;
    backend.HistoryStatus().then(
      (s) => live && setState(s),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [backend, enabled]);

  useEffect(() => {
    if (!enabled || failed) return;
    let current = true;
    const onlyCount = held && shownKey.current === key;
    if (!held) heldAt.current = null;
    else if (heldAt.current === null) heldAt.current = latestSeen.current;
    const ask = () => {
      if (busy.current) {
        again.current = ask;
        return;
      }
      busy.current = true;
      const arrived = heldAt.current === null ? 0 : Math.max(0, latestSeen.current - heldAt.current);
      const offset = onlyCount ? 0 : (Math.max(1, page) - 1) * PAGE_SIZE + arrived;
      const matching = backend.QueryHistory(filter, offset, onlyCount ? 1 : PAGE_SIZE);
      const everything = filterActive(filter) ? backend.QueryHistory(EVERYTHING, 0, 1) : matching;
      Promise.all([matching, everything])
        .then(([m, e]) => {
          if (!current) return;
          latestSeen.current = m.total;
          if (onlyCount) {
            setFeed((f) => (f ? { ...f, latest: m.total, all: e.total } : f));
          } else {
            shownKey.current = key;
            const total = heldAt.current === null ? m.total : Math.min(heldAt.current, m.total);
            setFeed({ rows: m.deliveries, total, latest: m.total, all: e.total });
          }
        })
        .catch(() => current && setFailed(true))
        .finally(() => {
          busy.current = false;
          const next = again.current;
          again.current = null;
          next?.();
        });
    };
    ask();
    return () => {
      current = false;
      again.current = null;
    };
    // `filter` is part of `key`; arrivals ask again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backend, enabled, failed, key, held, arrivals]);

  return { feed: enabled && !failed ? feed : null, state };
}
