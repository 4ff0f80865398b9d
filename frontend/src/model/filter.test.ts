import dialectTable from "../../../tests/fixtures/regex_dialect.json?raw";
import sharedTable from "../../../tests/fixtures/matcher_cases.json?raw";
import { describe, expect, it } from "vitest";
import type { Delivery, Matcher } from "../backend/types";
import {
  SEARCH_FIELDS,
  countsAsFailed,
  defaultFilter,
  fieldMarked,
  filterActive,
  filterDeliveries,
  isValidRegex,
  matchesFilter,
  searchInvalid,
  toggleMethod,
  toggleSearchField,
} from "./filter";

const base: Delivery = {
  id: "d1",
  method: "POST",
  path: "/hooks/a",
  statusCode: 200,
  durationMs: 4,
  eventId: "evt_1",
  at: "2025-03-14T09:26:53+01:00",
  failed: false,
  source: "stripe",
  body: '{"type":"Order.created"}',
  endpoint: "payments",
  endpointId: "ep-Payments",
  rule: "to-tunnel",
};

const d = (over: Partial<Delivery>): Delivery => ({ ...base, ...over });
const f = (over: Matcher): Matcher => ({ ...defaultFilter(), ...over });

// The table of cases the tunnel's matcher runs too (tests/daemon/matcher_test.cpp):
// a filter and the rule saved from it accept the same deliveries, except
// where "status" decides, which only the filter looks at.
interface SharedCase {
  name: string;
  matcher: Matcher;
  delivery?: Record<string, unknown>;
  match: boolean;
  filter?: boolean;
}
const shared: { delivery: Delivery; cases: SharedCase[]; zero: { matcher: Matcher; zero: boolean }[] } =
  JSON.parse(sharedTable);

/** The base delivery with a case's changes; null leaves a key out. */
function sharedDelivery(change: Record<string, unknown> = {}): Delivery {
  const out: Record<string, unknown> = { ...shared.delivery, ...change };
  for (const [key, value] of Object.entries(change)) if (value === null) delete out[key];
  return out as unknown as Delivery;
}

describe("filter matching", () => {
  it.each(shared.cases)("$name", (c) => {
    const want = c.filter ?? c.match;
    expect(matchesFilter(sharedDelivery(c.delivery), c.matcher)).toBe(want);
    // The same from the screen's default filter, as the filters panel edits it.
    expect(matchesFilter(sharedDelivery(c.delivery), f(c.matcher))).toBe(want);
  });

  it("searches a delivery whose texts changed since the last search by its new texts", () => {
    const one = d({ body: "Grüße" });
    expect(matchesFilter(one, f({ text: "GRÜSSE" }))).toBe(false);
    expect(matchesFilter(one, f({ text: "GRÜ" }))).toBe(true);
    one.body = "Straße";
    expect(matchesFilter(one, f({ text: "GRÜ" }))).toBe(false);
    expect(matchesFilter(one, f({ text: "STRA" }))).toBe(true);
  });

  it("a regular expression is used the same for every delivery of the list", () => {
    const list = [d({ id: "1", path: "/a1" }), d({ id: "2", path: "/b" }), d({ id: "3", path: "/a2" })];
    const got = filterDeliveries(list, f({ text: "^/a\\d", regex: true, fields: ["path"] }));
    expect(got.map((x) => x.id)).toEqual(["1", "3"]);
  });

  it.each<[Partial<Delivery>, boolean]>([
    [{ failed: false, statusCode: 200 }, false],
    [{ failed: false, statusCode: 399 }, false],
    [{ failed: false, statusCode: 400 }, true],
    [{ failed: false, statusCode: 0 }, true],
    [{ failed: true, statusCode: 200 }, true],
  ])("counts %j as failed: %s", (over, want) => {
    expect(countsAsFailed(d(over))).toBe(want);
  });
});

describe("active filter", () => {
  // The matchers of the shared table that set no condition an editor shows
  // (the backend's IsZero) are the inactive filters.
  it.each(shared.zero)("$matcher", ({ matcher, zero }) => {
    expect(filterActive(matcher)).toBe(!zero);
  });

  it("the default filter is inactive", () => {
    expect(filterActive(defaultFilter())).toBe(false);
  });
});

// The table the tunnel's matcher is tested with too (tests/daemon/matcher_test.cpp):
// a pattern means the same on the page as in a forwarding rule. "page" names
// the one outcome where the page is stricter than the tunnel.
interface DialectRow {
  pattern: string;
  text: string;
  outcome: "match" | "no match" | "invalid";
  page?: "invalid";
}
const dialect: DialectRow[] = JSON.parse(dialectTable);

describe("regular expressions: RE2, as the tunnel runs them", () => {
  it.each(dialect)("$pattern on $text", (row) => {
    const want = row.page ?? row.outcome;
    expect(isValidRegex(row.pattern)).toBe(want !== "invalid");
    const d = { ...base, path: row.text };
    expect(matchesFilter(d, { text: row.pattern, regex: true, fields: ["path"] })).toBe(want === "match");
  });

  it("takes an empty pattern as valid", () => {
    expect(isValidRegex("")).toBe(true);
  });

  it.each<[Matcher, boolean]>([
    [{ text: "(", regex: true }, true],
    [{ text: "(", regex: false }, false],
    [{ text: "", regex: true }, false],
    [{ text: "a+", regex: true }, false],
  ])("red border for %j: %s", (m, want) => {
    expect(searchInvalid(m)).toBe(want);
  });
});

describe("method and Search in chips", () => {
  it.each<[string[] | undefined, string, string[]]>([
    [undefined, "GET", ["GET"]],
    [["POST"], "GET", ["POST", "GET"]],
    [["POST", "GET"], "POST", ["GET"]],
  ])("toggling %j with %s", (methods, m, want) => {
    expect(toggleMethod(methods, m)).toEqual(want);
  });

  it.each<[string[] | undefined, string, string[]]>([
    [undefined, "body", ["path", "source", "rule", "endpoint"]],
    [[], "path", ["body", "source", "rule", "endpoint"]],
    [["path", "source"], "body", ["path", "source", "body"]],
    [["path", "source"], "path", ["source"]],
    [["rule"], "rule", [...SEARCH_FIELDS]],
  ])("clicking %j with %s", (fields, field, want) => {
    expect(toggleSearchField(fields, field)).toEqual(want);
  });

  it("marks all five while no field is named", () => {
    for (const field of SEARCH_FIELDS) {
      expect(fieldMarked(undefined, field)).toBe(true);
      expect(fieldMarked([], field)).toBe(true);
    }
    expect(fieldMarked(["path"], "body")).toBe(false);
    expect(fieldMarked(["path"], "path")).toBe(true);
  });

  it("leaves the input list alone", () => {
    const fields = ["path", "body"];
    toggleSearchField(fields, "path");
    expect(fields).toEqual(["path", "body"]);
  });
});
