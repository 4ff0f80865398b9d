// Two deliveries side by side: the request line, the request's headers and
// body, and the local answer's status, headers and body, each as rows of a
// field and its value on either side. Bodies that are both JSON compare
// member by member under JSON Pointers (member order does not count, numbers
// compare by value); other bodies compare line by line.
import type { Delivery } from "../backend/types";

export type DiffKind = "same" | "changed" | "added" | "removed";

export interface DiffRow {
  /** What the row holds: a field's or header's name, a JSON Pointer, line numbers. */
  key: string;
  /** The value on each side; null where the side has none. */
  left: string | null;
  right: string | null;
  kind: DiffKind;
}

export interface DiffSection {
  title: string;
  rows: DiffRow[];
  /** How the bodies were compared; only for body sections with something in them. */
  mode?: "json" | "text";
  /** Rows that are not the same. */
  changes: number;
}

function kindOf(left: string | null, right: string | null): DiffKind {
  if (left === right) return "same";
  if (left === null) return "added";
  if (right === null) return "removed";
  return "changed";
}

function row(key: string, left: string | null, right: string | null): DiffRow {
  return { key, left, right, kind: kindOf(left, right) };
}

function section(title: string, rows: DiffRow[], mode?: "json" | "text"): DiffSection {
  return { title, rows, mode, changes: rows.filter((r) => r.kind !== "same").length };
}

/**
 * The keys of both sides in one order: the left side's, with each key only
 * on the right put after the key that comes before it there.
 */
function mergedKeys(left: readonly string[], right: readonly string[]): string[] {
  const out = [...left];
  const known = new Set(left);
  let after = -1;
  for (const key of right) {
    if (known.has(key)) {
      after = out.indexOf(key);
      continue;
    }
    out.splice(after + 1, 0, key);
    after += 1;
    known.add(key);
  }
  return out;
}

/** Header tables compared by name without regard to letter case, in the left side's order. */
export function diffHeaders(a: Record<string, string> | undefined, b: Record<string, string> | undefined): DiffRow[] {
  const index = (h: Record<string, string> | undefined) => {
    const m = new Map<string, { name: string; value: string }>();
    for (const [name, value] of Object.entries(h ?? {})) m.set(name.toLowerCase(), { name, value });
    return m;
  };
  const left = index(a);
  const right = index(b);
  return mergedKeys([...left.keys()], [...right.keys()]).map((k) => {
    const l = left.get(k);
    const r = right.get(k);
    return row((l ?? r)!.name, l?.value ?? null, r?.value ?? null);
  });
}

const escapePointer = (key: string) => key.replace(/~/g, "~0").replace(/\//g, "~1");

/** Every leaf of a JSON value under its JSON Pointer, as compact JSON; empty objects and arrays are leaves. */
export function flattenJson(value: unknown, pointer = "", out = new Map<string, string>()): Map<string, string> {
  if (Array.isArray(value) && value.length > 0) {
    value.forEach((v, i) => flattenJson(v, `${pointer}/${i}`, out));
  } else if (value !== null && typeof value === "object" && Object.keys(value).length > 0) {
    for (const [k, v] of Object.entries(value)) flattenJson(v, `${pointer}/${escapePointer(k)}`, out);
  } else {
    out.set(pointer, JSON.stringify(value));
  }
  return out;
}

function parseJson(text: string): { value: unknown } | undefined {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return undefined;
  }
}

/** Two JSON values member by member; the whole value's pointer ("") is shown as "(whole body)". */
export function diffJson(a: unknown, b: unknown): DiffRow[] {
  const left = flattenJson(a);
  const right = flattenJson(b);
  return mergedKeys([...left.keys()], [...right.keys()]).map((p) =>
    row(p === "" ? "(whole body)" : p, left.get(p) ?? null, right.get(p) ?? null),
  );
}

/** Beyond this many line pairs the lines between the common start and end are paired in order. */
const LCS_LIMIT = 1_000_000;

/**
 * Two texts line by line: the longest common run of lines stays "same"; a
 * run of removed lines followed by added ones pairs up as "changed". The
 * key is the line numbers, "3" when both sides agree, else "3 · 4".
 */
export function diffText(a: string, b: string): DiffRow[] {
  const left = a === "" ? [] : a.split(/\r?\n/);
  const right = b === "" ? [] : b.split(/\r?\n/);
  // Common start and end need no table.
  let start = 0;
  while (start < left.length && start < right.length && left[start] === right[start]) start++;
  let end = 0;
  while (
    end < left.length - start &&
    end < right.length - start &&
    left[left.length - 1 - end] === right[right.length - 1 - end]
  )
    end++;
  const l = left.slice(start, left.length - end);
  const r = right.slice(start, right.length - end);

  type Step = { op: "same" | "del" | "ins"; i: number; j: number };
  const steps: Step[] = [];
  if (l.length * r.length <= LCS_LIMIT) {
    // lcs[i][j]: the longest common run of l[i..] and r[j..].
    const lcs = Array.from({ length: l.length + 1 }, () => new Uint32Array(r.length + 1));
    for (let i = l.length - 1; i >= 0; i--)
      for (let j = r.length - 1; j >= 0; j--)
        lcs[i][j] = l[i] === r[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
    let i = 0;
    let j = 0;
    while (i < l.length || j < r.length) {
      if (i < l.length && j < r.length && l[i] === r[j]) steps.push({ op: "same", i: i++, j: j++ });
      else if (j >= r.length || (i < l.length && lcs[i + 1][j] >= lcs[i][j + 1])) steps.push({ op: "del", i: i++, j });
      else steps.push({ op: "ins", i, j: j++ });
    }
  } else {
    for (let i = 0; i < l.length; i++) steps.push({ op: "del", i, j: 0 });
    for (let j = 0; j < r.length; j++) steps.push({ op: "ins", i: 0, j });
  }

  const key = (i: number | null, j: number | null) =>
    i !== null && j !== null && i === j ? String(i + 1) : `${i === null ? "–" : i + 1} · ${j === null ? "–" : j + 1}`;
  const rows: DiffRow[] = [];
  for (let i = 0; i < start; i++) rows.push(row(key(i, i), left[i], right[i]));
  for (let k = 0; k < steps.length; ) {
    if (steps[k].op === "same") {
      const { i, j } = steps[k++];
      rows.push(row(key(start + i, start + j), l[i], r[j]));
      continue;
    }
    const dels: number[] = [];
    const inss: number[] = [];
    while (k < steps.length && steps[k].op === "del") dels.push(steps[k++].i);
    while (k < steps.length && steps[k].op === "ins") inss.push(steps[k++].j);
    for (let n = 0; n < Math.max(dels.length, inss.length); n++) {
      const i = n < dels.length ? start + dels[n] : null;
      const j = n < inss.length ? start + inss[n] : null;
      rows.push(row(key(i, j), i === null ? null : left[i], j === null ? null : right[j]));
    }
  }
  for (let n = end; n > 0; n--) {
    const i = left.length - n;
    const j = right.length - n;
    rows.push(row(key(i, j), left[i], right[j]));
  }
  return rows;
}

/** Two bodies: as JSON when both are JSON, else as lines; no rows when both are empty. */
export function diffBodies(a: string | undefined, b: string | undefined, title: string): DiffSection {
  const left = a ?? "";
  const right = b ?? "";
  if (left === "" && right === "") return section(title, []);
  const l = parseJson(left);
  const r = parseJson(right);
  if (l && r) return section(title, diffJson(l.value, r.value), "json");
  return section(title, diffText(left, right), "text");
}

/** The local answer's status as the comparison shows it: the code, or the failure. */
function answerStatus(d: Delivery): string {
  if (d.response?.error) return `failed: ${d.response.error}`;
  if (d.failed && d.error) return `failed: ${d.error}`;
  const code = d.response?.status || d.statusCode;
  return code > 0 ? String(code) : "no answer";
}

const optional = (v: string | undefined) => (v ? v : null);

/** The whole comparison of `a` (left) and `b` (right). */
export function compareDeliveries(a: Delivery, b: Delivery): DiffSection[] {
  return [
    section("Request", [
      row("Method", a.method, b.method),
      row("Path", a.path, b.path),
      row("Endpoint", optional(a.endpoint), optional(b.endpoint)),
      row("Rule", optional(a.rule), optional(b.rule)),
    ].filter((r) => r.left !== null || r.right !== null)),
    section("Request headers", diffHeaders(a.headers, b.headers)),
    diffBodies(a.body, b.body, "Request body"),
    section("Local answer", [row("Status", answerStatus(a), answerStatus(b))]),
    section("Answer headers", diffHeaders(a.response?.headers, b.response?.headers)),
    diffBodies(a.response?.body, b.response?.body, "Answer body"),
  ];
}

/** The two in the order they are shown: the earlier one on the left. */
export function inTimeOrder(a: Delivery, b: Delivery): [Delivery, Delivery] {
  return b.at < a.at ? [b, a] : [a, b];
}

/** The path without its query. */
export function pathOnly(path: string): string {
  const q = path.indexOf("?");
  return q < 0 ? path : path.slice(0, q);
}

/** An RE2 pattern for the search over paths that finds every delivery on the same path, whatever its query. */
export function samePathPattern(path: string): string {
  return `^${pathOnly(path).replace(/[^A-Za-z0-9_\u0080-\uffff]/g, "\\$&")}(\\?|$)`;
}

/**
 * The delivery before `d` on the same path (query aside) in a newest-first
 * list holding `d`, leaving replays out; null when there is none.
 */
export function previousOnPath(list: readonly Delivery[], d: Delivery): Delivery | null {
  const at = list.findIndex((x) => x === d || (x.id === d.id && x.at === d.at));
  if (at < 0) return null;
  const path = pathOnly(d.path);
  return list.slice(at + 1).find((x) => !x.replayOf && pathOnly(x.path) === path) ?? null;
}
