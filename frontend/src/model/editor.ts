// The replay editor's texts: headers as "Name: value" lines, and JSON bodies
// checked and pretty-printed, with the place of an error.
import { MASKED, shownValue } from "./redaction";

export type JsonCheck = { ok: true; pretty: string } | { ok: false; message: string; line: number; column: number };

/** Parses `text` as JSON: two-space pretty text, or the error and its line and column (1-based). */
export function checkJson(text: string): JsonCheck {
  try {
    return { ok: true, pretty: JSON.stringify(JSON.parse(text), null, 2) };
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    const pos = errorOffset(text);
    const before = text.slice(0, pos).split("\n");
    const reason = message
      .replace(/\s*\(line \d+ column \d+\)$/, "")
      .replace(/ in JSON at position \d+$/, "")
      .replace(/, ".*" is not valid JSON$/s, "");
    return { ok: false, message: reason, line: before.length, column: before[before.length - 1].length + 1 };
  }
}

/**
 * Where a JSON text first goes wrong: the offset of the first character a
 * strict reader cannot take (the text's length when it ends too early).
 * The engines' own messages do not always say.
 */
export function errorOffset(text: string): number {
  let i = 0;
  const ws = () => {
    while (i < text.length && " \t\n\r".includes(text[i])) i++;
  };
  const fail = (): never => {
    throw i;
  };
  const literal = (word: string) => {
    for (const c of word) if (text[i++] !== c) (i--, fail());
  };
  const str = () => {
    i++;
    while (i < text.length && text[i] !== '"') {
      const c = text.charCodeAt(i);
      if (c < 0x20) fail();
      if (text[i] === "\\") {
        i++;
        if (text[i] === "u") {
          for (let k = 1; k <= 4; k++) if (!/[0-9a-fA-F]/.test(text[i + k] ?? "")) ((i += k), fail());
          i += 4;
        } else if (!'"\\/bfnrt'.includes(text[i] ?? "x")) fail();
      }
      i++;
    }
    if (i >= text.length) fail();
    i++;
  };
  const num = () => {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
    if (!m || m[0] === "-" ) fail();
    i += m![0].length;
  };
  const value = (): void => {
    ws();
    const c = text[i];
    if (c === "{") {
      i++;
      ws();
      if (text[i] === "}") return void i++;
      for (;;) {
        ws();
        if (text[i] !== '"') fail();
        str();
        ws();
        if (text[i] !== ":") fail();
        i++;
        value();
        ws();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "}") return void i++;
        fail();
      }
    }
    if (c === "[") {
      i++;
      ws();
      if (text[i] === "]") return void i++;
      for (;;) {
        value();
        ws();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "]") return void i++;
        fail();
      }
    }
    if (c === '"') return str();
    if (c === "t") return literal("true");
    if (c === "f") return literal("false");
    if (c === "n") return literal("null");
    if (c === "-" || (c >= "0" && c <= "9")) return num();
    fail();
  };
  try {
    value();
    ws();
    return i < text.length ? i : text.length;
  } catch (at) {
    return Math.min(typeof at === "number" ? at : text.length, text.length);
  }
}

/** Whether a body is worth checking as JSON: it parses, or its Content-Type says JSON. */
export function looksLikeJson(body: string, headers: Record<string, string> | undefined): boolean {
  const type = Object.entries(headers ?? {}).find(([k]) => k.toLowerCase() === "content-type")?.[1] ?? "";
  return /json/i.test(type) || checkJson(body).ok;
}

/** Headers as editable lines, names sorted, secret values masked unless revealed. */
export function headersText(
  headers: Record<string, string> | undefined,
  reveal: boolean,
  named: readonly string[] = [],
): string {
  const table = headers ?? {};
  return Object.keys(table)
    .sort()
    .map((name) => `${name}: ${shownValue(name, table[name], reveal, named)}`)
    .join("\n");
}

export type HeadersParse = { ok: true; headers: Record<string, string> } | { ok: false; message: string };

/**
 * Reads "Name: value" lines back (blank lines skipped). A value left masked
 * keeps the original's value, so a secret nobody revealed still goes out whole.
 */
export function parseHeaders(text: string, original: Record<string, string> | undefined): HeadersParse {
  const headers: Record<string, string> = {};
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].replace(/\r$/, "");
    if (line.trim() === "") continue;
    const colon = line.indexOf(":");
    if (colon <= 0) return { ok: false, message: `line ${i + 1}: expected "Name: value"` };
    const name = line.slice(0, colon).trim();
    let value = line.slice(colon + 1).trim();
    if (value === MASKED && original && name in original) value = original[name];
    headers[name] = value;
  }
  return { ok: true, headers };
}
