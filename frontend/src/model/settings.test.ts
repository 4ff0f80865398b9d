import { describe, expect, it } from "vitest";
import { forwardToText, parseForwardTo } from "./settings";

describe("the Forward to field", () => {
  it.each<[string, string, number, string]>([
    ["localhost:3000", "localhost", 3000, "localhost:3000"],
    ["", "localhost", 0, "localhost:0"],
    ["myhost", "myhost", 0, "myhost:0"],
    [":8080", "localhost", 8080, "localhost:8080"],
    ["localhost:3000abc", "localhost", 3000, "localhost:3000"],
    ["localhost:", "localhost", 0, "localhost:0"],
    ["localhost:abc", "localhost", 0, "localhost:0"],
    ["localhost: 42", "localhost", 42, "localhost:42"],
    ["localhost:+7", "localhost", 7, "localhost:7"],
    ["localhost:-5", "localhost", -5, "localhost:-5"],
    ["localhost:05", "localhost", 5, "localhost:5"],
    ["a:1:2", "a", 1, "a:1"],
    ["::1", "localhost", 0, "localhost:0"],
    ["[::1]:8080", "[", 0, "[:0"],
  ])("%j reads as %s and %d, shown %s", (text, host, port, shown) => {
    const got = parseForwardTo(text);
    expect(got).toEqual({ host, port });
    expect(forwardToText(got)).toBe(shown);
  });
});
