// The page's one way to the backend. Operations go to the shell's bound App
// object when it is there at load, else to the simulated backend; each
// subscription looks for the shell's event facility at the moment it is made.
import type { Backend, EventName, Handler, Operation, Unsubscribe } from "./types";
import { OPERATIONS } from "./types";
import { callNative, nativeApp, nativeEvents, subscribeNative, type BridgeHost } from "./native";

/**
 * The simulated backend, fetched only when the page runs without a desktop
 * backend: the build puts it in a module of its own, which the desktop
 * program does not pack.
 */
const loadSimulated = (): Promise<Backend> => import("./simulated").then((m) => m.createSimulatedBackend());

export function createBackend(
  host: BridgeHost,
  makeSimulated: () => Backend | Promise<Backend> = loadSimulated,
): Backend {
  let simulated: Promise<Backend> | undefined;
  const sim = () => (simulated ??= Promise.resolve().then(makeSimulated));
  const app = nativeApp(host);

  const ops = {} as Record<Operation, (...args: unknown[]) => Promise<unknown>>;
  for (const op of OPERATIONS) {
    ops[op] = app
      ? (...args) => callNative(app, op, args)
      : (...args) => sim().then((b) => (b[op] as (...a: unknown[]) => Promise<unknown>)(...args));
  }

  const backend = {
    ...ops,
    subscribe<K extends EventName>(name: K, handler: Handler<K>): Unsubscribe {
      const events = nativeEvents(host);
      if (events) return subscribeNative(events, name, handler as (p: unknown) => void);
      // The simulated backend may still be loading: subscribe once it is
      // there, unless the subscription has been dropped by then.
      let off: Unsubscribe | undefined;
      let dropped = false;
      sim().then(
        (b) => {
          if (!dropped) off = b.subscribe(name, handler);
        },
        () => {},
      );
      return () => {
        dropped = true;
        off?.();
      };
    },
  };
  return backend as unknown as Backend;
}

let pageBackend: Backend | undefined;

/** The backend of this page, chosen once on first use (at load). */
export function getBackend(): Backend {
  return (pageBackend ??= createBackend(window as unknown as BridgeHost));
}
