import { describe, expect, it } from "vitest";
import type { Delivery } from "../backend/types";
import { codeBad, codeText, compactBody, detailRows, prettyBody, rowSummary, timeOfDay } from "./delivery";

describe("row summary", () => {
  it.each<[string, string | undefined, string]>([
    ["no body", undefined, ""],
    ["empty body", "", ""],
    ["title first", '{"name":"n","title":"Invoice 7"}', "Invoice 7"],
    ["name before type", '{"type":"t","name":"Ada"}', "Ada"],
    ["type", '{"type":"invoice.paid","amount":4200}', "invoice.paid"],
    ["event", '{"event":"push"}', "push"],
    ["action", '{"action":"opened"}', "opened"],
    ["skips false, 0, null and empty text", '{"title":"","name":null,"type":0,"event":false,"action":"closed"}', "closed"],
    ["first present member is a number", '{"title":7,"name":"Ada"}', '{"title":7,"name":"Ada"}'],
    ["first present member is an object", '{"type":{"a":1},"event":"x"}', '{"type":{"a":1},"event":"x"}'],
    ["no such member", '{ "id": 1,\n  "ok": true }', '{"id":1,"ok":true}'],
    ["an array", '["title"]', '["title"]'],
    ["a JSON text", '"hello   there"', '"hello there"'],
    ["not JSON", "  plain\n\ttext  body ", "plain text body"],
  ])("%s", (_name, body, want) => {
    expect(rowSummary(body)).toBe(want);
  });
});

describe("compact body", () => {
  it.each<[string, string | undefined, string]>([
    ["empty", "", ""],
    ["JSON loses its spaces", '{\n  "a": [1, 2],\n  "b": "x  y"\n}', '{"a":[1,2],"b":"x y"}'],
    ["white space runs in text", "a \n\n b\t\tc", "a b c"],
    ["trimmed", "\n  a  \n", "a"],
    ["exactly 90 stays", "x".repeat(90), "x".repeat(90)],
    ["91 is cut to 90 and an ellipsis", "x".repeat(91), `${"x".repeat(90)}…`],
    ["counted in UTF-16 code units", "😀".repeat(46), `${"😀".repeat(45)}…`],
  ])("%s", (_name, body, want) => {
    expect(compactBody(body)).toBe(want);
  });
});

describe("payload block", () => {
  it("re-indents JSON by two spaces", () => {
    expect(prettyBody('{"a":{"b":[1]}}')).toBe('{\n  "a": {\n    "b": [\n      1\n    ]\n  }\n}');
  });
  it("shows anything else as it came", () => {
    expect(prettyBody("a=1&b=2\n")).toBe("a=1&b=2\n");
  });
});

const delivery: Delivery = {
  id: "evt_1-1",
  method: "POST",
  path: "/",
  statusCode: 0,
  durationMs: 30001,
  eventId: "evt_1",
  at: "2025-03-14T09:26:53+01:00",
  failed: true,
  error: "local request: connection refused",
  headers: { "X-B": "2", accept: "*/*", "Content-Type": "application/json" },
};

describe("detail panel", () => {
  it("lists the request facts, then the headers in code-unit order", () => {
    const rows = detailRows({ ...delivery, endpoint: "payments", rule: "r1", transformed: true }, "en-GB");
    expect(rows.map(([k]) => k)).toEqual([
      "time", "status", "latency", "endpoint", "rule", "transformed", "event id", "Content-Type", "X-B", "accept",
    ]);
    const byKey = Object.fromEntries(rows);
    expect(byKey.status).toBe("— · local request: connection refused");
    expect(byKey.latency).toBe("30001ms");
    expect(byKey.transformed).toBe("yes ⚡");
    expect(byKey.time).toBe(new Date("2025-03-14T08:26:53Z").toLocaleTimeString("en-GB"));
  });

  it("leaves out what is not set", () => {
    const rows = detailRows({ ...delivery, statusCode: 404, error: undefined, eventId: "", headers: undefined });
    expect(rows.map(([k]) => k)).toEqual(["time", "status", "latency"]);
    expect(rows[1][1]).toBe("404");
  });

  it.each([
    ["2025-03-14T09:26:53Z", true],
    ["not a time", false],
    ["", false],
  ])("time of %j is readable: %s", (at, readable) => {
    expect(timeOfDay(at) !== "").toBe(readable);
  });

  it.each<[number, boolean, string, boolean]>([
    [200, false, "200", false],
    [0, true, "ERR", true],
    [0, false, "ERR", true],
    [404, false, "404", true],
    [200, true, "200", true],
  ])("code %d (failed %s) reads %s, bad %s", (statusCode, failed, text, bad) => {
    expect(codeText({ statusCode })).toBe(text);
    expect(codeBad({ statusCode, failed })).toBe(bad);
  });
});
