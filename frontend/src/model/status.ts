// The status model: the latest tunnel snapshot, the recent deliveries, the
// auth-expired flag, whether the one-second refresh runs, and whether the
// page shows the signed-in layout (which an expired session ends). The
// reducer is pure; the store wires it to the backend's answers, events and a
// timer.
import type { Backend, Delivery, EventName, EventPayloads, TunnelStatus, Unsubscribe } from "../backend/types";
import { systemClock, type Clock } from "../backend/clock";

export const RECENT_LIMIT = 200;
export const REFRESH_EVERY_MS = 1000;

export const INITIAL_SNAPSHOT: TunnelStatus = {
  loggedIn: false,
  running: false,
  connected: false,
  daemonId: "",
  name: "",
  host: "localhost",
  port: 3000,
  serverUrl: "",
  email: "",
  uptimeSec: 0,
  delivered: 0,
  lastError: "",
  waiting: "",
};

export interface StatusState {
  snapshot: TunnelStatus;
  /** Newest first, at most RECENT_LIMIT. */
  deliveries: Delivery[];
  authExpired: boolean;
  /** Whether the one-second refresh is on. */
  runningMemo: boolean;
  /** Whether the signed-in layout shows; off whenever the auth-expired flag turns on. */
  signedIn: boolean;
}

export const INITIAL_STATUS: StatusState = {
  snapshot: INITIAL_SNAPSHOT,
  deliveries: [],
  authExpired: false,
  runningMemo: false,
  signedIn: false,
};

/** The events the status model listens to. */
export const STATUS_EVENTS = [
  "tunnel:connected",
  "tunnel:disconnected",
  "tunnel:stopped",
  "tunnel:delivery",
  "auth:expired",
] as const satisfies readonly EventName[];

export type StatusEvent = (typeof STATUS_EVENTS)[number];

export type StatusAction =
  | { type: "loaded"; snapshot: TunnelStatus; deliveries: Delivery[] }
  | { type: "snapshot"; snapshot: TunnelStatus }
  | { type: "clearAuthExpired" }
  | { type: "signedIn"; on: boolean }
  | { [K in StatusEvent]: { type: "event"; name: K; payload: EventPayloads[K] } }[StatusEvent];

export function reduceStatus(state: StatusState, action: StatusAction): StatusState {
  switch (action.type) {
    case "loaded":
      return {
        ...state,
        snapshot: action.snapshot,
        runningMemo: action.snapshot.running,
        deliveries: action.deliveries.slice(0, RECENT_LIMIT),
      };
    case "snapshot":
      return { ...state, snapshot: action.snapshot };
    case "clearAuthExpired":
      return state.authExpired ? { ...state, authExpired: false } : state;
    case "signedIn":
      return state.signedIn === action.on ? state : { ...state, signedIn: action.on };
    case "event":
      switch (action.name) {
        case "tunnel:connected":
          return { ...state, runningMemo: true, snapshot: action.payload, authExpired: false };
        case "tunnel:stopped":
          return { ...state, runningMemo: false, snapshot: action.payload };
        case "tunnel:delivery":
          return { ...state, deliveries: [action.payload, ...state.deliveries].slice(0, RECENT_LIMIT) };
        case "auth:expired":
          // The flag turning on leads back to the sign-in screen.
          return { ...state, runningMemo: false, authExpired: true, signedIn: state.authExpired && state.signedIn };
        case "tunnel:disconnected":
          return state;
      }
  }
  return state;
}

/** Events after which the snapshot is asked for again. */
export function eventRefreshes(name: StatusEvent): boolean {
  return name === "tunnel:disconnected" || name === "tunnel:delivery" || name === "auth:expired";
}

export interface StatusStore {
  getState(): StatusState;
  subscribe(listener: () => void): Unsubscribe;
  /** Asks Status and replaces the snapshot with the answer. Never rejects. */
  refresh(): Promise<void>;
  clearAuthExpired(): void;
  /** Shows the signed-in layout (on) or the sign-in screen (off). */
  setSignedIn(on: boolean): void;
  /** First load, event subscriptions and the refresh timer. */
  start(): void;
  /** Drops late answers, unsubscribes and stops the timer. */
  stop(): void;
}

export function createStatusStore(backend: Backend, clock: Clock = systemClock): StatusStore {
  let state = INITIAL_STATUS;
  let alive = false;
  let timer: unknown = undefined;
  let offs: Unsubscribe[] = [];
  const listeners = new Set<() => void>();

  function dispatch(action: StatusAction) {
    const next = reduceStatus(state, action);
    if (next === state) return;
    state = next;
    for (const l of [...listeners]) l();
  }

  function refresh(): Promise<void> {
    return backend.Status().then(
      (snapshot) => {
        if (alive) dispatch({ type: "snapshot", snapshot });
      },
      () => {},
    );
  }

  function onEvent<K extends StatusEvent>(name: K) {
    return (payload: EventPayloads[K]) => {
      if (!alive) return;
      dispatch({ type: "event", name, payload } as StatusAction);
      if (eventRefreshes(name)) void refresh();
    };
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refresh,
    clearAuthExpired: () => dispatch({ type: "clearAuthExpired" }),
    setSignedIn: (on) => dispatch({ type: "signedIn", on }),
    start() {
      if (alive) return;
      alive = true;
      backend
        .Status()
        .then((snapshot) =>
          backend.RecentDeliveries(RECENT_LIMIT).then((list) => {
            if (alive) dispatch({ type: "loaded", snapshot, deliveries: Array.isArray(list) ? list : [] });
          }),
        )
        .catch(() => {});
      offs = STATUS_EVENTS.map((name) => backend.subscribe(name, onEvent(name)));
      timer = clock.setInterval(() => {
        if (alive && state.runningMemo) void refresh();
      }, REFRESH_EVERY_MS);
    },
    stop() {
      alive = false;
      for (const off of offs) off();
      offs = [];
      if (timer !== undefined) clock.clearInterval(timer);
      timer = undefined;
    },
  };
}
