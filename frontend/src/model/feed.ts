// The deliveries screen's feed: live while nothing holds it; held (rows
// frozen in a snapshot, new arrivals counted) while paused, while a row is
// open or while a later page is shown.
import type { Delivery } from "../backend/types";

export const PAGE_SIZE = 50;

export interface FeedState {
  paused: boolean;
  /** Id of the delivery whose details are shown. */
  openRow: string | null;
  page: number;
  /** A frozen copy of the filtered list while the view is held. */
  snapshot: readonly Delivery[] | null;
}

export const INITIAL_FEED: FeedState = { paused: false, openRow: null, page: 1, snapshot: null };

export function isHeld(s: Pick<FeedState, "paused" | "openRow" | "page">): boolean {
  return s.paused || s.openRow !== null || s.page > 1;
}

export type FeedAction =
  | { type: "togglePause" }
  | { type: "toggleRow"; id: string }
  | { type: "goToPage"; page: number }
  | { type: "resumeLive" }
  /** The filter's content changed; the list passed along is the newly filtered one. */
  | { type: "filterChanged" };

/**
 * Applies an action. `filtered` is the filtered list at the moment of the
 * action: a view that becomes held freezes exactly what was on screen.
 */
export function reduceFeed(state: FeedState, action: FeedAction, filtered: readonly Delivery[]): FeedState {
  let next: FeedState;
  switch (action.type) {
    case "togglePause":
      next = { ...state, paused: !state.paused };
      break;
    case "toggleRow":
      next = { ...state, openRow: state.openRow === action.id ? null : action.id };
      break;
    case "goToPage":
      next = { ...state, page: Math.max(1, Math.floor(action.page)) };
      break;
    case "resumeLive":
      next = INITIAL_FEED;
      break;
    case "filterChanged":
      next = { ...state, page: 1, snapshot: null };
      break;
  }
  if (!isHeld(next)) return next.snapshot === null ? next : { ...next, snapshot: null };
  if (next.snapshot === null) return { ...next, snapshot: [...filtered] };
  return next;
}

export interface FeedView {
  held: boolean;
  shown: readonly Delivery[];
  newCount: number;
  totalPages: number;
  currentPage: number;
  pageRows: readonly Delivery[];
}

/** What the feed shows, derived from the filtered list and the screen state. */
export function feedView(filtered: readonly Delivery[], state: FeedState): FeedView {
  const shown = state.snapshot ?? filtered;
  const newCount = state.snapshot ? Math.max(0, filtered.length - state.snapshot.length) : 0;
  const totalPages = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
  const currentPage = Math.min(Math.max(1, state.page), totalPages);
  const start = (currentPage - 1) * PAGE_SIZE;
  return {
    held: isHeld(state),
    shown,
    newCount,
    totalPages,
    currentPage,
    pageRows: shown.slice(start, start + PAGE_SIZE),
  };
}

/** "↑ 3 new deliveries", "↑ 1 new delivery". */
/** "1 new delivery", "3 new deliveries": what the pill says and what is announced. */
export function newArrivalsCount(count: number): string {
  return `${count} new ${count === 1 ? "delivery" : "deliveries"}`;
}

export function newArrivalsText(count: number): string {
  return `↑ ${newArrivalsCount(count)}`;
}

export type LiveChip = { tone: "good" | "bad"; live: boolean; text: "Live" | "Paused" | "Offline"; good: boolean };

/** The chip in the feed's header. */
export function liveChip(connected: boolean, held: boolean): LiveChip {
  if (!connected) return { tone: "bad", live: false, text: "Offline", good: false };
  if (held) return { tone: "good", live: false, text: "Paused", good: false };
  return { tone: "good", live: true, text: "Live", good: true };
}
