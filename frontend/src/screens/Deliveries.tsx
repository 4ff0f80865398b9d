// PLACEHOLDER: the deliveries screen (live feed, filters, pager, details) is
// built on top of this frame; replace this body and keep DeliveriesProps.
import type { DeliveriesProps } from "./props";

export function Deliveries({ deliveries }: DeliveriesProps) {
  return (
    <div className="screen" data-placeholder="deliveries">
      <h1 className="screen-title">Deliveries</h1>
      <p className="screen-subtitle">Every webhook forwarded to this machine. Click a row to inspect it.</p>
      <p className="placeholder-note">{deliveries.length} recent deliveries.</p>
    </div>
  );
}
