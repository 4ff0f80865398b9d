// The page's one way to the backend. Operations go to the shell's bound App
// object when it is there at load, else to the simulated backend; each
// subscription looks for the shell's event facility at the moment it is made.
import type { Backend, EventName, Handler, Operation, Unsubscribe } from "./types";
import { OPERATIONS } from "./types";
import { callNative, nativeApp, nativeEvents, subscribeNative, type BridgeHost } from "./native";
import { createSimulatedBackend } from "./simulated";

export function createBackend(
  host: BridgeHost,
  makeSimulated: () => Backend = () => createSimulatedBackend(),
): Backend {
  let simulated: Backend | undefined;
  const sim = () => (simulated ??= makeSimulated());
  const app = nativeApp(host);

  const ops = {} as Record<Operation, (...args: unknown[]) => Promise<unknown>>;
  for (const op of OPERATIONS) {
    ops[op] = app
      ? (...args) => callNative(app, op, args)
      : (...args) => (sim()[op] as (...a: unknown[]) => Promise<unknown>)(...args);
  }

  const backend = {
    ...ops,
    subscribe<K extends EventName>(name: K, handler: Handler<K>): Unsubscribe {
      const events = nativeEvents(host);
      if (events) return subscribeNative(events, name, handler as (p: unknown) => void);
      return sim().subscribe(name, handler);
    },
  };
  return backend as unknown as Backend;
}

let pageBackend: Backend | undefined;

/** The backend of this page, chosen once on first use (at load). */
export function getBackend(): Backend {
  return (pageBackend ??= createBackend(window as unknown as BridgeHost));
}
