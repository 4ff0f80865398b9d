// The settings screen's "Forward to" field, which edits host and port as one text.
import type { DesktopConfig } from "../backend/types";

/** "host:port" as the field shows it. */
export function forwardToText(s: Pick<DesktopConfig, "host" | "port">): string {
  return `${s.host}:${s.port}`;
}

/**
 * Reads the field leniently: the text before the first ":" is the host
 * ("localhost" when empty); the text between the first and a second ":" is
 * the port, read as a decimal number up to the first non-digit (leading white
 * space and a sign allowed), 0 when missing or not a number. Anything after a
 * second ":" is dropped.
 */
export function parseForwardTo(text: string): { host: string; port: number } {
  const [hostPiece, portPiece] = text.split(":");
  const host = hostPiece === "" ? "localhost" : hostPiece;
  const port = portPiece === undefined ? NaN : parseInt(portPiece, 10);
  return { host, port: Number.isNaN(port) ? 0 : port };
}

/** The hold when the settings record names none. */
export const DEFAULT_HOLD_SECONDS = 10;

/**
 * The "Hold while restarting" field: the leading whole number of the text,
 * 0 when there is none. The backend keeps it within 0 to 25 seconds.
 */
export function parseHoldSeconds(text: string): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}
