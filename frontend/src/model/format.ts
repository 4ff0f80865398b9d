// Pure helpers that turn backend records into the texts the screens show.
import type { Delivery, DesktopConfig, TunnelStatus } from "../backend/types";

export type TunnelState = "connected" | "connecting" | "disconnected";

export function tunnelState(s: Pick<TunnelStatus, "connected" | "running">): TunnelState {
  if (s.connected) return "connected";
  if (s.running) return "connecting";
  return "disconnected";
}

export const STATE_TEXT: Record<TunnelState, string> = {
  connected: "Connected",
  connecting: "Connecting…",
  disconnected: "Disconnected",
};

/** "0s", "59s", "2m 5s", "1h 2m" (seconds dropped once there are hours). */
export function uptimeText(seconds: number): string {
  const s = Math.floor(seconds);
  if (!(s > 0)) return "0s";
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${r}s`;
  return `${r}s`;
}

/**
 * Median latency of the deliveries that did not fail: the element at n div 2
 * of the sorted durations (the upper middle for an even count), or null.
 */
export function medianLatency(deliveries: readonly Delivery[]): number | null {
  const ms = deliveries.filter((d) => !d.failed).map((d) => d.durationMs);
  if (ms.length === 0) return null;
  ms.sort((a, b) => a - b);
  return ms[Math.floor(ms.length / 2)];
}

/** Removes one leading "http://" or "https://". */
export function stripScheme(url: string): string {
  if (url.startsWith("https://")) return url.slice("https://".length);
  if (url.startsWith("http://")) return url.slice("http://".length);
  return url;
}

/** "<name or this machine>[ · daemon <first 8 of the daemon id>]" */
export function whoLine(s: Pick<TunnelStatus, "name" | "daemonId">): string {
  const name = s.name || "this machine";
  if (!s.daemonId) return name;
  return `${name} · daemon ${Array.from(s.daemonId).slice(0, 8).join("")}`;
}

export interface Route {
  from: string;
  to: string;
}

/** Where deliveries come from (the service) and where they go (the local server). */
export function route(s: Pick<TunnelStatus, "serverUrl" | "host" | "port">): Route {
  return { from: stripScheme(s.serverUrl), to: `http://${s.host}:${s.port}` };
}

export function routeLine(s: Pick<TunnelStatus, "serverUrl" | "host" | "port">): string {
  const r = route(s);
  return `${r.from} → ${r.to}`;
}

/** A whole number with the locale's digit grouping (1234 -> "1,234" in English). */
export function groupDigits(n: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(n);
}

/** The e-mail the side bar shows. */
export function sideBarEmail(
  s: Pick<TunnelStatus, "email">,
  settings: Pick<DesktopConfig, "email"> | null | undefined,
): string {
  return s.email || settings?.email || "not signed in";
}

/** The text of a rejection: the error text itself, or an error object's message. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && "message" in reason) {
    const m = (reason as { message: unknown }).message;
    return typeof m === "string" ? m : m == null ? "" : String(m);
  }
  return reason == null ? "" : String(reason);
}

export type MethodTone = "post" | "get" | "put" | "del";

/** Badge tone and label of a request method. */
export function methodBadge(method: string): { tone: MethodTone; label: string } {
  const m = method.toUpperCase();
  if (m === "GET") return { tone: "get", label: "GET" };
  if (m === "PUT") return { tone: "put", label: "PUT" };
  if (m === "DELETE") return { tone: "del", label: "DEL" };
  return { tone: "post", label: m };
}
