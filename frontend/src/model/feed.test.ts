import { describe, expect, it } from "vitest";
import type { Delivery } from "../backend/types";
import { INITIAL_FEED, feedView, liveChip, newArrivalsText, reduceFeed, type FeedAction, type FeedState } from "./feed";

let serial = 0;
const make = (n: number): Delivery[] =>
  Array.from({ length: n }, () => {
    serial += 1;
    return { id: `d${serial}`, method: "POST", path: `/${serial}`, statusCode: 200, durationMs: 1, eventId: "", at: "", failed: false };
  });

/** Applies actions in turn, each against the list as it is at that moment. */
function apply(state: FeedState, steps: [FeedAction, readonly Delivery[]][]): FeedState {
  return steps.reduce((s, [a, list]) => reduceFeed(s, a, list), state);
}

describe("feed view pages", () => {
  it.each([
    [0, 1, [0]],
    [50, 1, [50]],
    [51, 2, [50, 1]],
    [120, 3, [50, 50, 20]],
    [200, 4, [50, 50, 50, 50]],
  ])("%d deliveries make %d pages of %j rows", (n, pages, sizes) => {
    const list = make(n);
    expect(feedView(list, INITIAL_FEED).totalPages).toBe(pages);
    const got = sizes.map((_, i) => feedView(list, { ...INITIAL_FEED, page: i + 1, snapshot: list }).pageRows.length);
    expect(got).toEqual(sizes);
  });

  it("shows the last page when the page is past the end", () => {
    const list = make(60);
    const v = feedView(list, { ...INITIAL_FEED, page: 9, snapshot: list });
    expect([v.currentPage, v.pageRows.length, v.pageRows[0].id]).toEqual([2, 10, list[50].id]);
  });
});

describe("feed view holding", () => {
  it("going to page 2 holds the rows; arrivals are counted; the pill goes back live", () => {
    const first = make(120);
    let s = reduceFeed(INITIAL_FEED, { type: "goToPage", page: 2 }, first);
    const arrived = [...make(1), ...first];
    let v = feedView(arrived, s);
    expect([v.held, v.currentPage, v.newCount, v.pageRows[0].id]).toEqual([true, 2, 1, first[50].id]);

    s = reduceFeed(s, { type: "resumeLive" }, arrived);
    v = feedView(arrived, s);
    expect(s).toEqual(INITIAL_FEED);
    expect([v.held, v.currentPage, v.newCount, v.pageRows[0].id]).toEqual([false, 1, 0, arrived[0].id]);
  });

  it("live rows follow the list and the new count stays 0", () => {
    const list = make(10);
    const v = feedView([...make(2), ...list], INITIAL_FEED);
    expect([v.held, v.newCount, v.pageRows.length]).toEqual([false, 0, 12]);
  });

  it("at the limit of 200 arrivals replace the oldest and the count stays 0", () => {
    const full = make(200);
    const s = reduceFeed(INITIAL_FEED, { type: "togglePause" }, full);
    const later = [...make(3), ...full].slice(0, 200);
    const v = feedView(later, s);
    expect([v.held, v.newCount, v.pageRows[0].id]).toEqual([true, 0, full[0].id]);
  });

  it("the count never goes below 0 when the filtered list shrinks", () => {
    const list = make(5);
    const s = reduceFeed(INITIAL_FEED, { type: "togglePause" }, list);
    expect(feedView(list.slice(0, 2), s).newCount).toBe(0);
  });

  it("Resume flips paused only: an open row keeps the view held", () => {
    const list = make(5);
    const s = apply(INITIAL_FEED, [
      [{ type: "togglePause" }, list],
      [{ type: "toggleRow", id: list[1].id }, list],
      [{ type: "togglePause" }, list],
    ]);
    expect([s.paused, s.openRow, feedView(list, s).held]).toEqual([false, list[1].id, true]);
    expect(s.snapshot).toEqual(list);
  });

  it("opening a row freezes what is on screen; closing it goes live", () => {
    const list = make(3);
    const opened = reduceFeed(INITIAL_FEED, { type: "toggleRow", id: list[0].id }, list);
    const grown = [...make(2), ...list];
    expect(feedView(grown, opened).pageRows).toEqual(list);
    const closed = reduceFeed(opened, { type: "toggleRow", id: list[0].id }, grown);
    expect([closed.openRow, closed.snapshot]).toEqual([null, null]);
    expect(feedView(grown, closed).pageRows).toEqual(grown);
  });

  it("opening another row moves the open row", () => {
    const list = make(3);
    const s = apply(INITIAL_FEED, [
      [{ type: "toggleRow", id: list[0].id }, list],
      [{ type: "toggleRow", id: list[2].id }, list],
    ]);
    expect(s.openRow).toBe(list[2].id);
  });

  it("a filter change goes to page 1 and, while held, re-freezes the newly filtered list", () => {
    const list = make(120);
    const narrowed = list.slice(0, 7);
    const s = apply(INITIAL_FEED, [
      [{ type: "toggleRow", id: list[60].id }, list],
      [{ type: "goToPage", page: 2 }, list],
      [{ type: "filterChanged" }, narrowed],
    ]);
    // The open row no longer shows, yet it keeps the view held.
    expect([s.page, s.openRow, feedView(narrowed, s).held, s.snapshot]).toEqual([1, list[60].id, true, narrowed]);
    expect(liveChip(true, feedView(narrowed, s).held).text).toBe("Paused");
  });

  it("a filter change while live stays live", () => {
    const list = make(4);
    const s = apply(INITIAL_FEED, [
      [{ type: "goToPage", page: 2 }, make(60)],
      [{ type: "goToPage", page: 1 }, list],
      [{ type: "filterChanged" }, list],
    ]);
    expect(s).toEqual(INITIAL_FEED);
  });

  it("coming back to page 1 with nothing paused or open lets it go live", () => {
    const list = make(80);
    const s = apply(INITIAL_FEED, [
      [{ type: "goToPage", page: 2 }, list],
      [{ type: "goToPage", page: 1 }, list],
    ]);
    expect([s.snapshot, feedView(list, s).held]).toEqual([null, false]);
  });

  it("a page that stays held keeps the snapshot taken first", () => {
    const list = make(120);
    const s = apply(INITIAL_FEED, [
      [{ type: "goToPage", page: 2 }, list],
      [{ type: "goToPage", page: 3 }, [...make(4), ...list]],
    ]);
    expect(s.snapshot).toEqual(list);
  });
});

describe("feed texts", () => {
  it.each([
    [1, "↑ 1 new delivery"],
    [2, "↑ 2 new deliveries"],
    [37, "↑ 37 new deliveries"],
  ])("pill for %d", (n, text) => {
    expect(newArrivalsText(n)).toBe(text);
  });

  it.each([
    [true, false, { text: "Live", tone: "good", live: true }],
    [true, true, { text: "Paused", tone: "good", live: false }],
    [false, false, { text: "Offline", tone: "bad", live: false }],
    [false, true, { text: "Offline", tone: "bad", live: false }],
  ])("live chip connected=%s held=%s", (connected, held, want) => {
    expect(liveChip(connected, held)).toMatchObject(want);
  });
});
