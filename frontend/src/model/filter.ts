// The delivery filter: the same record as a forwarding rule's matcher,
// evaluated here in the page against the deliveries the status model holds.
// Regular expressions are RE2's and letter case is the backend's (lower-case
// mapping for the search text, simple case folding for methods and endpoint
// ids), as in the tunnel's forwarding rules, so a filter saved as a rule
// matches the same deliveries.
import { RE2JS } from "re2js";
import type { Delivery, Matcher } from "../backend/types";
import { equalFold, lowerCase } from "./letterCase";

/** The delivery texts a search can look in, in their default order. */
export const SEARCH_FIELDS = ["path", "body", "source", "rule", "endpoint"] as const;
export type SearchField = (typeof SEARCH_FIELDS)[number];

/** The methods the editor offers, with their chip labels. */
export const METHOD_CHIPS: readonly { method: string; label: string }[] = [
  { method: "POST", label: "POST" },
  { method: "GET", label: "GET" },
  { method: "PUT", label: "PUT" },
  { method: "DELETE", label: "DEL" },
];

export type StatusChoice = "any" | "ok" | "failed";
export type TransformedChoice = "any" | "yes" | "no";

/** A fresh default filter: no condition, every search field. */
export function defaultFilter(): Matcher {
  return {
    text: "",
    regex: false,
    fields: [...SEARCH_FIELDS],
    methods: [],
    status: "any",
    transformed: "any",
    endpoint: "",
  };
}

/** A copy that shares no list with the original. */
export function copyMatcher(m: Matcher): Matcher {
  const c: Matcher = { ...m };
  if (m.fields) c.fields = [...m.fields];
  if (m.methods) c.methods = [...m.methods];
  return c;
}

/** An empty or missing choice means "any", as the backend leaves empty members out. */
const isSet = (choice: string | undefined) => !!choice && choice !== "any";

/** Whether the filter narrows the list at all; "regex" and "fields" alone never do. */
export function filterActive(m: Matcher): boolean {
  return (
    !!m.text ||
    (m.methods?.length ?? 0) > 0 ||
    !!m.endpoint ||
    isSet(m.transformed) ||
    isSet(m.status)
  );
}

/** A delivery counts as failed when flagged, or when the local server gave no answer or an error code. */
export function countsAsFailed(d: Pick<Delivery, "failed" | "statusCode">): boolean {
  return d.failed || d.statusCode === 0 || d.statusCode >= 400;
}

/** The fields to search: the given ones, or all five when none are given. */
export function effectiveFields(m: Pick<Matcher, "fields">): readonly string[] {
  return m.fields && m.fields.length > 0 ? m.fields : SEARCH_FIELDS;
}

function searchValue(d: Delivery, field: string): string | undefined {
  switch (field) {
    case "path":
      return d.path ?? "";
    case "body":
      return d.body ?? "";
    case "source":
      return d.source ?? "";
    case "rule":
      return d.rule ?? "";
    case "endpoint":
      return d.endpoint ?? "";
    default:
      return undefined; // not a search field: looks at nothing
  }
}

/**
 * Whether the text opens a named group "(?<name>...)" outside a character
 * class and an escape. The tunnel's RE2 does not know that form (only
 * "(?P<name>...)"), while the page's port of RE2 accepts it.
 */
function hasAngleNamedGroup(text: string): boolean {
  let inClass = false;
  let quoted = false; // between \Q and \E everything is literal
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === "\\" && text[i + 1] === "E") {
        quoted = false;
        i++;
      }
      continue;
    }
    if (c === "\\") {
      if (text[i + 1] === "Q") quoted = true;
      i++;
      continue;
    }
    if (inClass) {
      if (c === "[" && text[i + 1] === ":") {
        const end = text.indexOf(":]", i + 2);
        if (end >= 0) i = end + 1; // a named class such as [:alpha:]
      } else if (c === "]") {
        inClass = false;
      }
      continue;
    }
    if (c === "[") {
      inClass = true;
      // A "]" right after "[" or "[^" is a literal member of the class.
      if (text[i + 1] === "^") i++;
      if (text[i + 1] === "]") i++;
      continue;
    }
    if (c === "(" && text.startsWith("(?<", i)) return true;
  }
  return false;
}

/**
 * The search text compiled as the tunnel compiles a rule's pattern: RE2
 * syntax behind "(?i)", so letters match without regard to case unless the
 * pattern switches that off. Null when it does not compile there.
 */
export function compileSearch(text: string): RE2JS | null {
  if (hasAngleNamedGroup(text)) return null;
  try {
    return RE2JS.compile(`(?i)${text}`);
  } catch {
    return null;
  }
}

/** Whether the text is a pattern the tunnel's rules can run (RE2 syntax). */
export function isValidRegex(text: string): boolean {
  return compileSearch(text) !== null;
}

/** Whether the search box shows its invalid border. */
export function searchInvalid(m: Pick<Matcher, "text" | "regex">): boolean {
  return !!m.regex && !!m.text && !isValidRegex(m.text);
}

// Each delivery's searched texts in lower case, kept as long as the delivery
// is: the same deliveries are searched again at every keystroke. A text
// that is not the one lowered before is lowered again.
const loweredValues = new WeakMap<Delivery, Map<string, { value: string; low: string }>>();

function loweredValue(d: Delivery, field: string, value: string): string {
  let values = loweredValues.get(d);
  if (!values) loweredValues.set(d, (values = new Map()));
  let kept = values.get(field);
  if (kept?.value !== value) values.set(field, (kept = { value, low: lowerCase(value) }));
  return kept.low;
}

/**
 * A test for one delivery, prepared once per filter so that a regular
 * expression is compiled once for the whole list.
 */
export function compileFilter(m: Matcher): (d: Delivery) => boolean {
  const methods = m.methods ?? [];
  const status = m.status;
  const transformed = m.transformed;
  const endpoint = m.endpoint ?? "";
  const text = m.text ?? "";
  const fields = effectiveFields(m);

  let textTest: ((value: string, d: Delivery, field: string) => boolean) | null = null;
  if (text !== "") {
    if (m.regex) {
      const re = compileSearch(text);
      textTest = re ? (value) => re.test(value) : () => false;
    } else {
      const needle = lowerCase(text);
      textTest = (value, d, field) => loweredValue(d, field, value).includes(needle);
    }
  }

  return (d) => {
    if (methods.length > 0 && !methods.some((x) => equalFold(x, d.method ?? ""))) return false;
    if (status === "ok" && countsAsFailed(d)) return false;
    if (status === "failed" && !countsAsFailed(d)) return false;
    if (transformed === "yes" && !d.transformed) return false;
    if (transformed === "no" && d.transformed) return false;
    if (endpoint !== "" && !equalFold(endpoint, d.endpointId ?? "")) return false;
    if (!textTest) return true;
    for (const f of fields) {
      const v = searchValue(d, f);
      if (v !== undefined && textTest(v, d, f)) return true;
    }
    return false;
  };
}

export function matchesFilter(d: Delivery, m: Matcher): boolean {
  return compileFilter(m)(d);
}

/** The deliveries that match, in their order. */
export function filterDeliveries(list: readonly Delivery[], m: Matcher): Delivery[] {
  const test = compileFilter(m);
  return list.filter(test);
}

/** Adds a method at the end, or removes it when it is there. */
export function toggleMethod(methods: readonly string[] | undefined, method: string): string[] {
  const list = methods ?? [];
  return list.includes(method) ? list.filter((x) => x !== method) : [...list, method];
}

/** Whether a "Search in" chip is marked: all are while no field is named. */
export function fieldMarked(fields: readonly string[] | undefined, field: string): boolean {
  return !fields || fields.length === 0 || fields.includes(field);
}

/**
 * The "Search in" click: removes a marked field or adds an unmarked one at the
 * end, starting from all five when none is named; never leaves the list empty.
 */
export function toggleSearchField(fields: readonly string[] | undefined, field: string): string[] {
  const base = fields && fields.length > 0 ? fields : SEARCH_FIELDS;
  const next = base.includes(field) ? base.filter((x) => x !== field) : [...base, field];
  return next.length > 0 ? next : [...SEARCH_FIELDS];
}
