import { useEffect, useState, useSyncExternalStore } from "react";
import type { Backend } from "../backend/types";
import type { Clock } from "../backend/clock";
import { createActivityStore, type ActivityState, type ActivityStore } from "./activity";

/** The tunnel's messages for the life of the component: subscribed on mount, unsubscribed on unmount. */
export function useActivity(backend: Backend, clock?: Clock): { activity: ActivityState; activityStore: ActivityStore } {
  const [activityStore] = useState(() => createActivityStore(backend, clock));
  useEffect(() => {
    activityStore.start();
    return () => activityStore.stop();
  }, [activityStore]);
  const activity = useSyncExternalStore(activityStore.subscribe, activityStore.getState);
  return { activity, activityStore };
}
