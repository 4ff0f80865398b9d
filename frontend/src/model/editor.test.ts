import { describe, expect, it } from "vitest";
import { checkJson, headersText, looksLikeJson, parseHeaders } from "./editor";
import { MASKED } from "./redaction";

describe("replay editor texts", () => {
  it.each([
    ['{"a":1}', { ok: true, pretty: '{\n  "a": 1\n}' }],
    ['{\n  "a": 1,\n}', { ok: false, line: 3, column: 1 }],
    ['{"a": tru}', { ok: false, line: 1, column: 10 }],
    ["", { ok: false, line: 1, column: 1 }],
  ])("checks %j", (text, want) => {
    expect(checkJson(text)).toMatchObject(want);
  });

  it("says what is wrong, without the position twice", () => {
    const r = checkJson('{"a" 1}');
    expect(r.ok).toBe(false);
    if (!r.ok) {
      expect(r.message).not.toMatch(/position|line \d+ column/);
      expect(r.message.length).toBeGreaterThan(0);
    }
  });

  it("knows JSON by its text or its Content-Type", () => {
    expect(looksLikeJson('{"a":1}', {})).toBe(true);
    expect(looksLikeJson("{oops", { "content-type": "application/json" })).toBe(true);
    expect(looksLikeJson("a=1&b=2", { "Content-Type": "application/x-www-form-urlencoded" })).toBe(false);
  });

  it("round-trips headers; a masked value keeps the original, a typed one replaces it", () => {
    const original = { Authorization: "Bearer tok", "Content-Type": "application/json" };
    const text = headersText(original, false);
    expect(text).toBe(`Authorization: ${MASKED}\nContent-Type: application/json`);
    expect(parseHeaders(text + "\n\nX-New: 1", original)).toEqual({
      ok: true,
      headers: { Authorization: "Bearer tok", "Content-Type": "application/json", "X-New": "1" },
    });
    expect(parseHeaders("Authorization: Bearer other", original)).toEqual({ ok: true, headers: { Authorization: "Bearer other" } });
    expect(parseHeaders("no colon here", original)).toEqual({ ok: false, message: 'line 1: expected "Name: value"' });
    expect(parseHeaders(": x", original).ok).toBe(false);
  });
});
