// The bridge that the desktop shell (and the loopback bridge) inject into the
// page as window.quillfen:
//   quillfen.App.<Operation>(...args)  -> promise of the JSON result, rejected
//                                         with the error text
//   quillfen.events.on(name, handler)  -> unsubscribe function
import type { Unsubscribe } from "./types";

export interface NativeApp {
  [operation: string]: ((...args: unknown[]) => unknown) | undefined;
}

export interface NativeEvents {
  on(name: string, handler: (payload: unknown) => void): Unsubscribe | unknown;
}

export interface NativeBridge {
  App?: NativeApp;
  events?: NativeEvents;
}

export interface BridgeHost {
  quillfen?: NativeBridge;
}

/** The bound application object, when the shell offers one. */
export function nativeApp(host: BridgeHost): NativeApp | undefined {
  const app = host.quillfen?.App;
  return app && typeof app === "object" ? app : undefined;
}

/** The shell's event facility, when it offers one. */
export function nativeEvents(host: BridgeHost): NativeEvents | undefined {
  const events = host.quillfen?.events;
  return events && typeof events.on === "function" ? events : undefined;
}

/**
 * Calls a bound operation. A synchronous throw or a missing operation turns
 * into a rejection so that callers only ever handle promises.
 */
export function callNative(app: NativeApp, operation: string, args: unknown[]): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const fn = app[operation];
    if (typeof fn !== "function") {
      reject(new Error(`operation ${operation} is not available`));
      return;
    }
    Promise.resolve(fn.apply(app, args)).then(resolve, reject);
  });
}

/** Subscribes through the shell; an answer that is not a function unsubscribes nothing. */
export function subscribeNative(
  events: NativeEvents,
  name: string,
  handler: (payload: unknown) => void,
): Unsubscribe {
  const off = events.on(name, handler);
  return typeof off === "function" ? (off as Unsubscribe) : () => {};
}
