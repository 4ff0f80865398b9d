// Texts of one delivery as the deliveries screen shows them: the line under
// the path, the compact body, the detail panel's rows and the payload.
import { shownValue } from "./redaction";
import type { Delivery } from "../backend/types";
import { countsAsFailed } from "./filter";

export const COMPACT_LIMIT = 90;

/** The body parsed as JSON, or `undefined` when it is not JSON. */
function parseJson(body: string): { value: unknown } | undefined {
  try {
    return { value: JSON.parse(body) };
  } catch {
    return undefined;
  }
}

/**
 * The body on one line: JSON written without spaces between tokens, white
 * space runs made single spaces, trimmed, at most 90 UTF-16 code units and "…".
 */
export function compactBody(body: string | undefined): string {
  if (!body) return "";
  const json = parseJson(body);
  const flat = (json ? JSON.stringify(json.value) : body).replace(/\s+/g, " ").trim();
  return flat.length > COMPACT_LIMIT ? `${flat.slice(0, COMPACT_LIMIT)}…` : flat;
}

const SUMMARY_KEYS = ["title", "name", "type", "event", "action"] as const;

/**
 * The line under a row's path: the first of title, name, type, event, action
 * that has a value, when that value is a text; otherwise the compact body.
 */
export function rowSummary(body: string | undefined): string {
  if (!body) return "";
  const json = parseJson(body);
  if (json && typeof json.value === "object" && json.value !== null) {
    const obj = json.value as Record<string, unknown>;
    for (const key of SUMMARY_KEYS) {
      if (!Object.prototype.hasOwnProperty.call(obj, key)) continue;
      const v = obj[key];
      if (v === false || v === 0 || v === null || v === "") continue;
      if (typeof v === "string") return v;
      break;
    }
  }
  return compactBody(body);
}

/** The payload block: JSON re-indented by two spaces, anything else as it came. */
export function prettyBody(body: string): string {
  const json = parseJson(body);
  return json ? JSON.stringify(json.value, null, 2) : body;
}

/** The "at" time as the locale's time of day, or empty when it is not a readable time. */
export function timeOfDay(at: string | undefined, locale?: string): string {
  if (!at) return "";
  const t = new Date(at);
  if (Number.isNaN(t.getTime())) return "";
  return t.toLocaleTimeString(locale);
}

/** The detail panel's key and value rows, in their order. */
export function detailRows(d: Delivery, locale?: string, reveal = false, named: readonly string[] = []): [string, string][] {
  const rows: [string, string][] = [
    ["time", timeOfDay(d.at, locale)],
    ["status", `${d.statusCode === 0 ? "—" : d.statusCode}${d.error ? ` · ${d.error}` : ""}`],
    ["latency", `${d.durationMs}ms`],
  ];
  if (d.endpoint) rows.push(["endpoint", d.endpoint]);
  if (d.rule) rows.push(["rule", d.rule]);
  if (d.transformed) rows.push(["transformed", "yes ⚡"]);
  if (d.eventId) rows.push(["event id", d.eventId]);
  if (d.replayOf) rows.push(["replay of", d.replayOf + replayMarks(d)]);
  if (d.signature) rows.push(["signature", d.signature]);
  pushHeaderRows(rows, d.headers, reveal, named);
  return rows;
}

/** " · edited", " · re-signed" for a replay changed in the editor or signed afresh. */
function replayMarks(d: Delivery): string {
  return `${d.edited ? " · edited" : ""}${d.resigned ? " · re-signed" : ""}`;
}

/** Whether a verdict on a provider signature is a good one. */
export const signatureGood = (verdict: string) => verdict === "signature valid";

/** One row per header, names in ascending code-unit order (upper case first). */
function pushHeaderRows(
  rows: [string, string][],
  headers: Record<string, string> | undefined,
  reveal: boolean,
  named: readonly string[],
) {
  const table = headers ?? {};
  for (const name of Object.keys(table).sort()) rows.push([name, shownValue(name, String(table[name]), reveal, named)]);
}

/** The limit of a kept answer body, as the tunnel returns it to the service. */
export const ANSWER_BODY_LIMIT = 65536;

/**
 * The response side's rows: the local status ("—" without an answer, then
 * " · " and the failure), a note when the body was cut, the answer's headers.
 * Empty when no answer is recorded.
 */
export function responseRows(d: Delivery, reveal = false, named: readonly string[] = []): [string, string][] {
  const r = d.response;
  if (!r) return [];
  const rows: [string, string][] = [["status", `${r.status === 0 ? "—" : r.status}${r.error ? ` · ${r.error}` : ""}`]];
  if (r.bodyTruncated) rows.push(["body", `first ${ANSWER_BODY_LIMIT.toLocaleString("en-US")} bytes kept`]);
  pushHeaderRows(rows, r.headers, reveal, named);
  return rows;
}

/** The code column: the status code, or "ERR" when there was no answer. */
export function codeText(d: Pick<Delivery, "statusCode">): string {
  return d.statusCode > 0 ? String(d.statusCode) : "ERR";
}

/**
 * Whether the code column is in the bad colour: a flagged failure, an error
 * code, and also "ERR" (no answer), which never shows in the good colour.
 */
export function codeBad(d: Pick<Delivery, "statusCode" | "failed">): boolean {
  return countsAsFailed(d);
}
