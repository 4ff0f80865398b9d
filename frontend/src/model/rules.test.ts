import { describe, expect, it } from "vitest";
import type { EndpointInfo, LocalRule, Matcher } from "../backend/types";
import { endpointOptions, endpointShortId } from "./endpoints";
import { defaultFilter } from "./filter";
import {
  createIdGenerator,
  deleteRule,
  editRule,
  finishRule,
  isSimpleMatcher,
  newRule,
  ruleSummary,
  toggleRule,
  upsertRule,
} from "./rules";

const endpoints: EndpointInfo[] = [
  { id: "ep-payments", name: "payments", slug: "payments", publicId: "wep_pay01" },
  { id: "ep-github", name: "github", slug: "gh", publicId: "" },
];

describe("rule summary", () => {
  it.each<[string, Matcher, string]>([
    ["empty matcher", {}, "matches everything"],
    ["default filter", defaultFilter(), "matches everything"],
    ["the documented example", { endpoint: "ep-payments", methods: ["POST", "PUT"], text: "invoice" }, "endpoint = payments · POST/PUT · text “invoice”"],
    ["unknown endpoint id shows its first 8 characters", { endpoint: "0123456789abcdef" }, "endpoint = 01234567"],
    ["regex", { text: "^/hooks/\\d+$", regex: true }, "regex “^/hooks/\\d+$”"],
    ["transformed", { transformed: "no" }, "transformed:no"],
    ["transformed any is left out", { transformed: "any", methods: ["GET"] }, "GET"],
    ["status and fields never show", { status: "failed", fields: ["path"] }, "matches everything"],
    ["all parts in order", { text: "t", transformed: "yes", methods: ["DELETE"], endpoint: "ep-github" }, "endpoint = github · DELETE · transformed:yes · text “t”"],
  ])("%s", (_name, m, want) => {
    expect(ruleSummary(m, endpoints)).toBe(want);
  });
});

describe("id generator", () => {
  it("writes the time in base 36 and counts every rule made", () => {
    let now = 1_741_939_613_000;
    const next = createIdGenerator(() => now);
    expect(next()).toBe(`lr_${now.toString(36)}_0`);
    expect(next()).toBe(`lr_${now.toString(36)}_1`); // same millisecond, different id
    now = 36 ** 3;
    expect(next()).toBe("lr_1000_2");
  });

  it("each new rule takes a fresh id", () => {
    const next = createIdGenerator(() => 0);
    expect([newRule(null, next).rule.id, newRule(defaultFilter(), next).rule.id]).toEqual(["lr_0_0", "lr_0_1"]);
  });
});

describe("new and edited rules", () => {
  const ids = () => createIdGenerator(() => 0);

  it.each<[string, Matcher | null, "simple" | "advanced"]>([
    ["from nothing", null, "simple"],
    ["only an endpoint", { ...defaultFilter(), endpoint: "ep-github" }, "simple"],
    ["only a status", { ...defaultFilter(), status: "failed" }, "simple"],
    ["regex and fields without text", { ...defaultFilter(), regex: true, fields: ["path"] }, "simple"],
    ["a search text", { ...defaultFilter(), text: "x" }, "advanced"],
    ["a method", { ...defaultFilter(), methods: ["GET"] }, "advanced"],
    ["a transformed condition", { ...defaultFilter(), transformed: "yes" }, "advanced"],
  ])("%s opens in %s mode", (_name, filter, mode) => {
    const e = newRule(filter, ids());
    expect(e.mode).toBe(mode);
    expect(e.rule).toMatchObject({ name: "", forwardTo: "localhost:3000", enabled: true });
    expect(e.rule.matcher).toEqual(filter ?? defaultFilter());
  });

  it("copies the filter, sharing no list with it", () => {
    const filter = { ...defaultFilter(), methods: ["GET"] };
    const e = newRule(filter, ids());
    e.rule.matcher.methods!.push("PUT");
    e.rule.matcher.fields!.pop();
    expect(filter.methods).toEqual(["GET"]);
    expect(filter.fields).toHaveLength(5);
  });

  it("editing opens a copy in the mode its matcher needs", () => {
    const rule: LocalRule = { id: "r1", name: "n", matcher: { methods: ["GET"] }, forwardTo: "h:1", enabled: false };
    const e = editRule(rule);
    expect(e.mode).toBe("advanced");
    e.rule.matcher.methods!.push("PUT");
    expect(rule.matcher.methods).toEqual(["GET"]);
    expect(editRule({ ...rule, matcher: undefined as unknown as Matcher }).mode).toBe("simple");
  });

  it.each([
    ["", "Untitled rule"],
    ["  ", "  "],
    ["Stripe", "Stripe"],
  ])("a name %j is saved as %j; the mode is dropped", (name, saved) => {
    const e = newRule(null, ids());
    e.rule.name = name;
    const r = finishRule(e);
    expect(r.name).toBe(saved);
    expect(Object.keys(r)).toEqual(["id", "name", "matcher", "forwardTo", "enabled"]);
  });

  it("a simple matcher ignores endpoint, status, regex and fields", () => {
    expect(isSimpleMatcher({ endpoint: "e", status: "failed", regex: true, fields: ["body"] })).toBe(true);
    expect(isSimpleMatcher({ transformed: "" })).toBe(true);
    expect(isSimpleMatcher({ transformed: "no" })).toBe(false);
  });
});

describe("rule list changes", () => {
  const r = (id: string, enabled = true): LocalRule => ({ id, name: id, matcher: {}, forwardTo: "h:1", enabled });

  it("upsert replaces in place or appends", () => {
    const list = [r("a"), r("b")];
    expect(upsertRule({ ...r("a"), name: "A" })(list).map((x) => x.name)).toEqual(["A", "b"]);
    expect(upsertRule(r("c"))(list).map((x) => x.id)).toEqual(["a", "b", "c"]);
    expect(list.map((x) => x.name)).toEqual(["a", "b"]);
  });

  it("an edited rule keeps the switch the list has for it", () => {
    const list = [r("a", false)];
    expect(upsertRule({ ...r("a", true), name: "A" })(list)).toEqual([{ ...r("a", false), name: "A" }]);
    expect(upsertRule(r("b", true))(list)[1].enabled).toBe(true);
  });

  it("toggle and delete find the clicked rule even after the list moved", () => {
    const shifted = [r("new"), r("a"), r("b")];
    expect(toggleRule(1, "b")(shifted).map((x) => x.enabled)).toEqual([true, true, false]);
    expect(deleteRule(0, "a")(shifted).map((x) => x.id)).toEqual(["new", "b"]);
  });

  it("with two rules of one id, the clicked position wins", () => {
    const twins = [r("x"), r("x")];
    expect(toggleRule(1, "x")(twins).map((x) => x.enabled)).toEqual([true, false]);
    expect(deleteRule(1, "x")(twins)).toHaveLength(1);
  });

  it("a rule that is gone is left alone", () => {
    const list = [r("a")];
    expect(toggleRule(0, "zz")(list)).toEqual(list);
    expect(deleteRule(0, "zz")(list)).toEqual(list);
  });
});

describe("endpoint picker options", () => {
  const many: EndpointInfo[] = Array.from({ length: 12 }, (_, i) => ({
    id: `id-${i}`, name: i === 3 ? "" : `hook${i}`, slug: i === 5 ? "PayStation" : `s${i}`, publicId: "",
  }));

  it.each<[string, string, string[]]>([
    ["no query: the first 8", "", ["id-0", "id-1", "id-2", "id-3", "id-4", "id-5", "id-6", "id-7"]],
    ["blank query counts as none", "   ", ["id-0", "id-1", "id-2", "id-3", "id-4", "id-5", "id-6", "id-7"]],
    ["slug, any case, trimmed", " pay ", ["id-5"]],
    ["id", "ID-1", ["id-1", "id-10", "id-11"]],
    ["name", "hook1", ["id-1", "id-10", "id-11"]],
    ["at most 8 hits", "hook", ["id-0", "id-1", "id-2", "id-4", "id-5", "id-6", "id-7", "id-8"]],
    ["nothing", "zzz", []],
  ])("%s", (_name, query, want) => {
    expect(endpointOptions(many, query).map((e) => e.id)).toEqual(want);
  });

  it("shows the public id, else the first 8 characters of the id", () => {
    expect(endpointShortId(endpoints[0])).toBe("wep_pay01");
    expect(endpointShortId({ id: "0123456789", publicId: "" })).toBe("01234567");
  });
});
