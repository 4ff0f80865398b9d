import type { Delivery } from "../backend/types";

let serial = 0;

/** A delivery with a fresh id, event id and path ("evt_N-1", "evt_N", "/hooks/N"), changed by `over`. */
export function delivery(over: Partial<Delivery> = {}): Delivery {
  serial += 1;
  return {
    id: `evt_${serial}-1`, method: "POST", path: `/hooks/${serial}`, statusCode: 200, durationMs: 3,
    eventId: `evt_${serial}`, at: "2025-03-14T09:26:53Z", failed: false, ...over,
  };
}
