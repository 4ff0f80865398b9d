// The account's endpoints as the endpoint picker offers them.
import type { EndpointInfo } from "../backend/types";

export const PICKER_MAX_OPTIONS = 8;

/** The first 8 characters of a text (by code point, so no character is split). */
export function first8(text: string): string {
  return Array.from(text).slice(0, 8).join("");
}

/**
 * The picker's entries: with a query (trimmed, any case), the endpoints whose
 * name, id or slug contains it; otherwise all of them; in list order, at most 8.
 */
export function endpointOptions(endpoints: readonly EndpointInfo[], query: string): EndpointInfo[] {
  const q = query.trim().toLowerCase();
  const hits = q
    ? endpoints.filter((e) => [e.name, e.id, e.slug].some((t) => (t ?? "").toLowerCase().includes(q)))
    : endpoints;
  return hits.slice(0, PICKER_MAX_OPTIONS);
}

/** The small id at the right of an entry: the public id, else the start of the id. */
export function endpointShortId(e: Pick<EndpointInfo, "id" | "publicId">): string {
  return e.publicId || first8(e.id);
}
