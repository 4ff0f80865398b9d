// Letter case as the backend handles it, code point by code point: the
// lower-case mapping that a search text and the searched texts go through,
// and the simple case folding under which methods and endpoint ids compare
// equal. Both come from the backend's own tables (caseTables.json, written
// by scripts/case-tables.py), not from the browser's toLowerCase, which maps
// some letters differently (the final sigma, the dotted capital I) and
// folds none.
import tables from "./caseTables.json";

type Run = readonly number[]; // first, count, step, delta

function mapOf(runs: readonly Run[], base?: Map<number, number>): Map<number, number> {
  const map = new Map(base);
  for (const [first, count, step, delta] of runs) {
    for (let i = 0, c = first; i < count; i++, c += step) map.set(c, c + delta);
  }
  return map;
}

const LOWER = mapOf(tables.lower);
const FOLD = mapOf(tables.fold, LOWER);

/** U+FFFD for a lone surrogate, as the backend reads a byte that is not UTF-8. */
const REPLACEMENT = 0xfffd;

function codePoint(s: string, i: number): number {
  const c = s.codePointAt(i)!;
  return c >= 0xd800 && c <= 0xdfff ? REPLACEMENT : c;
}

const step = (c: number) => (c > 0xffff ? 2 : 1);

/** The lower-case mapping of every code point. */
export function lowerCase(s: string): string {
  // Runs of ASCII lower the same everywhere, so the browser lowers those.
  let out = "";
  let from = 0;
  for (let i = 0; i < s.length; ) {
    if (s.charCodeAt(i) < 0x80) {
      i++;
      continue;
    }
    if (from < i) out += s.slice(from, i).toLowerCase();
    const c = codePoint(s, i);
    out += String.fromCodePoint(LOWER.get(c) ?? c);
    i += step(s.codePointAt(i)!);
    from = i;
  }
  return from === 0 ? s.toLowerCase() : out + s.slice(from).toLowerCase();
}

/** Simple case folding of one code point. */
export function foldCodePoint(c: number): number {
  return FOLD.get(c) ?? c;
}

/** Whether the texts are equal under simple case folding ("post" and "POST", "ſ" and "S"). */
export function equalFold(a: string, b: string): boolean {
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    const ca = codePoint(a, i);
    const cb = codePoint(b, j);
    if (ca !== cb && foldCodePoint(ca) !== foldCodePoint(cb)) return false;
    i += step(a.codePointAt(i)!);
    j += step(b.codePointAt(j)!);
  }
  return i === a.length && j === b.length;
}
