import { useEffect, useState, useSyncExternalStore } from "react";
import type { Backend } from "../backend/types";
import type { Clock } from "../backend/clock";
import { createStatusStore, type StatusState, type StatusStore } from "./status";

/**
 * The status model for the life of the component: started on mount (first
 * load, subscriptions, refresh timer) and stopped on unmount.
 */
export function useStatusModel(backend: Backend, clock?: Clock): { state: StatusState; store: StatusStore } {
  const [store] = useState(() => createStatusStore(backend, clock));
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return { state, store };
}
