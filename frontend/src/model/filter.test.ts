import dialectTable from "../../../tests/fixtures/regex_dialect.json?raw";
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

describe("filter matching", () => {
  it.each<[string, Matcher, Partial<Delivery>, boolean]>([
    ["default filter", {}, {}, true],
    ["method, any case", { methods: ["post"] }, {}, true],
    ["method list without it", { methods: ["GET", "PUT"] }, {}, false],
    ["lower-case delivery method", { methods: ["DELETE"] }, { method: "delete" }, true],
    ["status ok on 200", { status: "ok" }, {}, true],
    ["status ok on a flagged failure", { status: "ok" }, { failed: true, statusCode: 200 }, false],
    ["status failed on 404 not flagged", { status: "failed" }, { statusCode: 404 }, true],
    ["status failed on code 0", { status: "failed" }, { statusCode: 0 }, true],
    ["status failed on 399", { status: "failed" }, { statusCode: 399 }, false],
    ["status missing", { status: undefined }, { failed: true }, true],
    ["transformed yes on transformed", { transformed: "yes" }, { transformed: true }, true],
    ["transformed yes on plain", { transformed: "yes" }, {}, false],
    ["transformed no on transformed", { transformed: "no" }, { transformed: true }, false],
    ["transformed no on plain", { transformed: "no" }, {}, true],
    ["endpoint id ignoring case", { endpoint: "EP-PAYMENTS" }, {}, true],
    ["endpoint by name is not its id", { endpoint: "payments" }, {}, false],
    ["endpoint wanted, delivery has none", { endpoint: "ep-payments" }, { endpointId: undefined }, false],
    ["text ignoring case in the body", { text: "order" }, {}, true],
    ["text not trimmed", { text: " order" }, {}, false],
    ["text in the source", { text: "STRIPE" }, {}, true],
    ["text narrowed to path ignores the body", { text: "order", fields: ["path"] }, {}, false],
    ["text in the endpoint name, not its id", { text: "ep-", fields: ["endpoint"] }, {}, false],
    ["text in the rule", { text: "tunnel", fields: ["rule"] }, {}, true],
    ["only an unknown field searches nothing", { text: "post", fields: ["method"] }, {}, false],
    ["empty fields mean all five", { text: "stripe", fields: [] }, {}, true],
    ["missing value counts as empty", { text: "x", fields: ["source"] }, { source: undefined }, false],
    ["regex anchored on the path", { text: "^/hooks/(a|b)", regex: true }, {}, true],
    ["regex anchored elsewhere", { text: "^/hooks/(a|b)", regex: true }, { path: "/x/hooks/a" }, false],
    ["regex ignores case", { text: "ORDER\\.CREATED", regex: true }, {}, true],
    ["invalid regex matches nothing", { text: "(", regex: true }, {}, false],
    ["same text without regex is literal", { text: "(", regex: false }, { body: "f(x)" }, true],
    ["all conditions together", { methods: ["POST"], status: "ok", endpoint: "ep-payments", text: "hooks" }, {}, true],
  ])("%s", (_name, filter, over, want) => {
    expect(matchesFilter(d(over), f(filter))).toBe(want);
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
  it.each<[string, Matcher, boolean]>([
    ["default", defaultFilter(), false],
    ["empty record", {}, false],
    ["regex and fields alone", { regex: true, fields: ["path"] }, false],
    ["text", { text: "a" }, true],
    ["a method", { methods: ["GET"] }, true],
    ["an endpoint", { endpoint: "ep-1" }, true],
    ["transformed no", { transformed: "no" }, true],
    ["status failed", { status: "failed" }, true],
    ["status and transformed any", { status: "any", transformed: "any" }, false],
  ])("%s", (_name, m, want) => {
    expect(filterActive(m)).toBe(want);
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
