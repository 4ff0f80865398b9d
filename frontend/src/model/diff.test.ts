import { describe, expect, it } from "vitest";
import { delivery } from "../testing/deliveries";
import {
  compareDeliveries,
  diffBodies,
  diffHeaders,
  diffText,
  inTimeOrder,
  previousOnPath,
  samePathPattern,
  type DiffRow,
} from "./diff";
import { compileSearch } from "./filter";

/** A row as [key, kind, left, right]. */
const flat = (rows: DiffRow[]) => rows.map((r) => [r.key, r.kind, r.left, r.right]);
const changed = (rows: DiffRow[]) => flat(rows.filter((r) => r.kind !== "same"));

describe("bodies compared as JSON", () => {
  it.each<[string, string, string, (string | null)[][]]>([
    ["same members in another order", '{"a":1,"b":{"c":[1,2]}}', '{"b":{"c":[1,2]},"a":1}', []],
    ["numbers by value", '{"n":7,"x":1e2}', '{"n":7.0,"x":100}', []],
    ["white space does not count", '{ "a" : [ 1 ] }', '{"a":[1]}', []],
    ["a changed value", '{"id":7,"ok":true}', '{"id":8,"ok":true}', [["/id", "changed", "7", "8"]]],
    ["a type that changed", '{"id":"7"}', '{"id":7}', [["/id", "changed", '"7"', "7"]]],
    [
      "a member added and one removed",
      '{"a":1,"gone":null}',
      '{"a":1,"new":{"x":"y"}}',
      [["/new/x", "added", null, '"y"'], ["/gone", "removed", "null", null]],
    ],
    ["arrays by place", '{"items":[1,2,3]}', '{"items":[1,3]}', [["/items/1", "changed", "2", "3"], ["/items/2", "removed", "3", null]]],
    ["an empty object is a leaf", '{"meta":{}}', '{"meta":{"k":1}}', [["/meta/k", "added", null, "1"], ["/meta", "removed", "{}", null]]],
    ["keys with / and ~ are escaped", '{"a/b":1,"c~d":2}', '{"a/b":2,"c~d":2}', [["/a~1b", "changed", "1", "2"]]],
    ["whole bodies that are not objects", "[]", "7", [["(whole body)", "changed", "[]", "7"]]],
  ])("%s", (_, a, b, want) => {
    const s = diffBodies(a, b, "Body");
    expect(s.mode).toBe("json");
    expect(changed(s.rows)).toEqual(want);
    expect(s.changes).toBe(want.length);
  });

  it("keeps a member that only the right side has beside its neighbours", () => {
    const s = diffBodies('{"a":1,"c":3}', '{"a":1,"b":2,"c":3}', "Body");
    expect(flat(s.rows)).toEqual([
      ["/a", "same", "1", "1"],
      ["/b", "added", null, "2"],
      ["/c", "same", "3", "3"],
    ]);
  });
});

describe("bodies compared as text", () => {
  it.each<[string, string | undefined, string | undefined, (string | null)[][]]>([
    ["both empty: no rows", undefined, "", []],
    ["one side only", "", "a=1", [["– · 1", "added", null, "a=1"]]],
    ["JSON against text compares as text", '{"a":1}', "a=1", [["1", "changed", '{"a":1}', "a=1"]]],
    [
      "a changed line among same ones",
      "one\ntwo\nthree",
      "one\n2\nthree",
      [["1", "same", "one", "one"], ["2", "changed", "two", "2"], ["3", "same", "three", "three"]],
    ],
    [
      "an inserted line moves the numbers",
      "a\nc",
      "a\nb\nc",
      [["1", "same", "a", "a"], ["– · 2", "added", null, "b"], ["2 · 3", "same", "c", "c"]],
    ],
    ["CRLF and LF lines are the same", "a\r\nb", "a\nb", [["1", "same", "a", "a"], ["2", "same", "b", "b"]]],
  ])("%s", (_, a, b, want) => {
    const s = diffBodies(a, b, "Body");
    expect(flat(s.rows)).toEqual(want);
    if (want.length > 0) expect(s.mode).toBe("text");
  });

  it("pairs a long run of changes in order past the table's limit", () => {
    const a = Array.from({ length: 1200 }, (_, i) => `a${i}`).join("\n");
    const b = Array.from({ length: 1200 }, (_, i) => `b${i}`).join("\n");
    const rows = diffText(`x\n${a}\ny`, `x\n${b}\ny`);
    expect(rows).toHaveLength(1202);
    expect(rows[0].kind).toBe("same");
    expect(rows[1]).toEqual({ key: "2", left: "a0", right: "b0", kind: "changed" });
    expect(rows[1201]).toEqual({ key: "1202", left: "y", right: "y", kind: "same" });
  });
});

describe("headers", () => {
  it("compare by name without regard to case; one only on the right follows its neighbour there", () => {
    const rows = diffHeaders(
      { "Content-Type": "application/json", "X-Sig": "a", "X-Old": "1" },
      { "content-type": "application/json", "x-sig": "b", "X-New": "2" },
    );
    expect(flat(rows)).toEqual([
      ["Content-Type", "same", "application/json", "application/json"],
      ["X-Sig", "changed", "a", "b"],
      ["X-New", "added", null, "2"],
      ["X-Old", "removed", "1", null],
    ]);
  });
});

describe("two deliveries", () => {
  it("compares request, headers, body and the local answer", () => {
    const a = delivery({
      path: "/orders", headers: { A: "1" }, body: '{"id":1}', statusCode: 200, at: "2025-03-14T09:00:00Z",
      response: { status: 200, headers: { "X-Local": "yes" }, body: '{"ok":true}', bodyTruncated: false, error: "" },
    });
    const b = delivery({
      path: "/orders", headers: { A: "1" }, body: '{"id":2}', statusCode: 0, failed: true, at: "2025-03-14T10:00:00Z",
      error: "dial tcp: connection refused",
    });
    const sections = compareDeliveries(a, b);
    expect(sections.map((s) => [s.title, s.changes])).toEqual([
      ["Request", 0],
      ["Request headers", 0],
      ["Request body", 1],
      ["Local answer", 1],
      ["Answer headers", 1],
      ["Answer body", 1],
    ]);
    expect(flat(sections[3].rows)).toEqual([["Status", "changed", "200", "failed: dial tcp: connection refused"]]);
    expect(inTimeOrder(b, a)).toEqual([a, b]);
  });

  it("finds the previous delivery on the same path, query and replays aside", () => {
    const older = delivery({ path: "/orders?x=1" });
    const other = delivery({ path: "/orders/1" });
    const replay = delivery({ path: "/orders", replayOf: older.id });
    const d = delivery({ path: "/orders?x=2" });
    const list = [d, replay, other, older];
    expect(previousOnPath(list, d)).toBe(older);
    expect(previousOnPath(list, older)).toBeNull();
    expect(previousOnPath(list, delivery())).toBeNull();

    const re = compileSearch(samePathPattern("/hooks/a.b+(c)?q=1"))!;
    expect(["/hooks/a.b+(c)", "/hooks/a.b+(c)?z", "/hooks/axb+(c)", "/hooks/a.b+(c)/d"].map((p) => re.test(p))).toEqual([
      true, true, false, false,
    ]);
  });
});
