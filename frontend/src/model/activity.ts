// The tunnel's own messages for the Activity screen: what "tunnel:error" and
// "tunnel:info" report (a rejected signature, a server error, a token
// refresh, answered pings) and the connection's changes, each with the time
// the page heard it. Newest first, at most ACTIVITY_LIMIT; consecutive pings
// are one entry with a count. The errors that arrived since the screen was
// last seen are counted for the side bar. The reducer is pure; the store
// wires it to the backend's events and a clock.
import type { Backend, EventName, EventPayloads, Unsubscribe } from "../backend/types";
import { systemClock, type Clock } from "../backend/clock";

export const ACTIVITY_LIMIT = 500;

export interface ActivityEntry {
  /** Grows by one per entry, from 1. */
  id: number;
  /** Milliseconds since the epoch when the page heard it (the last one, for pings). */
  at: number;
  /** The tunnel's kind ("security", "server_error", "ping"...) or the page's own for connection changes. */
  kind: string;
  /** The message as it came; may be empty. */
  message: string;
  /** How many pings in a row this entry stands for; 1 for everything else. */
  count: number;
}

export interface ActivityState {
  /** Newest first. */
  entries: ActivityEntry[];
  lastId: number;
  /** The newest id the user has seen on the Activity screen. */
  seenId: number;
  /** The Activity screen is shown: whatever arrives is seen. */
  viewing: boolean;
}

export const INITIAL_ACTIVITY: ActivityState = { entries: [], lastId: 0, seenId: 0, viewing: false };

/** Kinds shown and counted as errors; "security" among them is marked apart. */
const ERROR_KINDS = new Set(["error", "security", "server_error", "disconnected", "auth_expired"]);

export function isError(kind: string): boolean {
  return ERROR_KINDS.has(kind);
}

const KIND_LABELS: Record<string, string> = {
  error: "Error",
  security: "Security",
  server_error: "Server error",
  info: "Info",
  ping: "Ping",
  auth_refreshing: "Sign-in",
  auth_refreshed: "Sign-in",
  auth_expired: "Sign-in",
  connected: "Connected",
  disconnected: "Disconnected",
  stopped: "Stopped",
};

/** The Kind column's text; an unknown kind shows as it came. */
export function kindLabel(kind: string): string {
  return KIND_LABELS[kind] ?? kind;
}

/** The Message column's text: the message, or what the kind says by itself when it has none. */
export function entryText(e: Pick<ActivityEntry, "kind" | "message" | "count">): string {
  switch (e.kind) {
    case "ping":
      return e.count > 1 ? `Answered ${e.count} pings of the service, the last ${e.message}` : `Answered a ping of the service (${e.message})`;
    case "auth_refreshing":
      return e.message || "Refreshing the access token…";
    case "auth_refreshed":
      return e.message || "Access token refreshed";
    case "auth_expired":
      return e.message || "The session expired — sign in again";
    default:
      return e.message || kindLabel(e.kind);
  }
}

/** "5s", "1.5s", "250 ms" */
function retryText(ms: number): string {
  if (ms < 1000) return `${ms} ms`;
  return `${Math.round(ms / 100) / 10}s`;
}

/** The events the Activity screen hears. */
export const ACTIVITY_EVENTS = [
  "tunnel:error",
  "tunnel:info",
  "tunnel:connected",
  "tunnel:disconnected",
  "tunnel:stopped",
  "auth:expired",
] as const satisfies readonly EventName[];

export type ActivityEvent = (typeof ACTIVITY_EVENTS)[number];

/** The kind and message an event adds to the list. */
export function fromEvent<K extends ActivityEvent>(name: K, payload: EventPayloads[K]): { kind: string; message: string } {
  const p = payload as EventPayloads[ActivityEvent];
  switch (name) {
    case "tunnel:error":
    case "tunnel:info": {
      const { kind, message } = p as EventPayloads["tunnel:info"];
      return { kind: String(kind ?? ""), message: String(message ?? "") };
    }
    case "tunnel:connected": {
      const s = p as EventPayloads["tunnel:connected"];
      return { kind: "connected", message: `Connected as ${s.name}${s.daemonId ? ` · daemon ${s.daemonId}` : ""}` };
    }
    case "tunnel:disconnected": {
      const { error, retryInMs } = p as EventPayloads["tunnel:disconnected"];
      const retry = `retrying in ${retryText(Math.max(0, Number(retryInMs) || 0))}`;
      return { kind: "disconnected", message: error ? `${error} — ${retry}` : `Disconnected — ${retry}` };
    }
    case "tunnel:stopped": {
      const s = p as EventPayloads["tunnel:stopped"];
      return { kind: "stopped", message: s.lastError ? `Tunnel stopped: ${s.lastError}` : "Tunnel stopped" };
    }
    case "auth:expired": {
      const { error } = p as EventPayloads["auth:expired"];
      return { kind: "auth_expired", message: error ?? "" };
    }
  }
  return { kind: name, message: "" };
}

export type ActivityAction =
  | { type: "add"; at: number; kind: string; message: string }
  | { type: "viewing"; on: boolean }
  | { type: "clear" };

export function reduceActivity(state: ActivityState, action: ActivityAction): ActivityState {
  switch (action.type) {
    case "add": {
      const [newest, ...older] = state.entries;
      if (action.kind === "ping" && newest?.kind === "ping") {
        // Pings keep coming while all is well: one entry counts them.
        const merged = { ...newest, at: action.at, message: action.message, count: newest.count + 1 };
        return { ...state, entries: [merged, ...older] };
      }
      const id = state.lastId + 1;
      const entry: ActivityEntry = { id, at: action.at, kind: action.kind, message: action.message, count: 1 };
      return {
        ...state,
        entries: [entry, ...state.entries].slice(0, ACTIVITY_LIMIT),
        lastId: id,
        seenId: state.viewing ? id : state.seenId,
      };
    }
    case "viewing":
      if (state.viewing === action.on && (!action.on || state.seenId === state.lastId)) return state;
      return { ...state, viewing: action.on, seenId: action.on ? state.lastId : state.seenId };
    case "clear":
      return state.entries.length === 0 ? state : { ...state, entries: [], seenId: state.lastId };
  }
  return state;
}

/** Errors that arrived since the Activity screen was last seen (and are still listed). */
export function unseenErrors(state: ActivityState): number {
  let n = 0;
  for (const e of state.entries) {
    if (e.id <= state.seenId) break;
    if (isError(e.kind)) n += 1;
  }
  return n;
}

/** "09:26:53", local time. */
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

export interface ActivityStore {
  getState(): ActivityState;
  subscribe(listener: () => void): Unsubscribe;
  /** The Activity screen is shown (on) or left (off). */
  setViewing(on: boolean): void;
  clear(): void;
  /** Subscribes to the events. */
  start(): void;
  /** Unsubscribes; the list stays. */
  stop(): void;
}

export function createActivityStore(backend: Backend, clock: Clock = systemClock): ActivityStore {
  let state = INITIAL_ACTIVITY;
  let offs: Unsubscribe[] = [];
  const listeners = new Set<() => void>();

  function dispatch(action: ActivityAction) {
    const next = reduceActivity(state, action);
    if (next === state) return;
    state = next;
    for (const l of [...listeners]) l();
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    setViewing: (on) => dispatch({ type: "viewing", on }),
    clear: () => dispatch({ type: "clear" }),
    start() {
      if (offs.length > 0) return;
      offs = ACTIVITY_EVENTS.map((name) =>
        backend.subscribe(name, (payload: EventPayloads[typeof name]) => {
          dispatch({ type: "add", at: clock.now(), ...fromEvent(name, payload) });
        }),
      );
    },
    stop() {
      for (const off of offs) off();
      offs = [];
    },
  };
}
