import { Button, Mark } from "../components";
import {
  STATE_TEXT,
  groupDigits,
  medianLatency,
  route,
  tunnelState,
  uptimeText,
  whoLine,
  type TunnelState,
} from "../model/format";
import type { StatusProps } from "./props";

const STATE_COLOUR: Record<TunnelState, string> = {
  connected: "var(--good)",
  connecting: "var(--warn)",
  disconnected: "var(--faint)",
};

/** Whether the tunnel is connected, where deliveries flow, and the start/stop control. */
export function Status({ snapshot, deliveries, onStart, onStop }: StatusProps) {
  const state = tunnelState(snapshot);
  const r = route(snapshot);
  const p50 = medianLatency(deliveries);
  return (
    <div className="status">
      <h1 className="sr-only">Status</h1>
      <section className="hero">
        <Mark size={96} color={STATE_COLOUR[state]} />
        <div className={`hero-state state-${state}`} data-testid="tunnel-state">
          {STATE_TEXT[state]}
        </div>
        <div className="hero-who" data-testid="who-line">
          {whoLine(snapshot)}
        </div>
        <div className="route-pill" data-testid="route-line">
          <span>{r.from}</span>
          <span className="route-arrow">→</span>
          <span>{r.to}</span>
        </div>
        <div className="hero-waiting" role="status" data-testid="waiting-line">
          {snapshot.running && snapshot.waiting ? snapshot.waiting : ""}
        </div>
      </section>
      <section className="tiles">
        <div className="tile">
          <div className="tile-key">Uptime</div>
          <div className="tile-value" data-testid="uptime">
            {uptimeText(snapshot.uptimeSec)}
          </div>
        </div>
        <div className="tile">
          <div className="tile-key">Delivered</div>
          <div className="tile-value" data-testid="delivered">
            {groupDigits(snapshot.delivered)}
          </div>
          <div className="tile-caption">this session</div>
        </div>
        <div className="tile">
          <div className="tile-key">p50 latency</div>
          <div className="tile-value" data-testid="p50">
            {p50 === null ? (
              "—"
            ) : (
              <>
                {p50}
                <span className="tile-unit">ms</span>
              </>
            )}
          </div>
        </div>
      </section>
      <div className="status-actions">
        {snapshot.running ? (
          <Button variant="danger" onClick={onStop}>
            Stop tunnel
          </Button>
        ) : (
          <Button variant="primary" onClick={onStart}>
            Start tunnel
          </Button>
        )}
      </div>
    </div>
  );
}
