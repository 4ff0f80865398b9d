import { useId } from "react";
import type { DesktopConfig, TunnelStatus } from "./backend/types";
import { Mark, NavIcon, StatusDot } from "./components";
import { STATE_TEXT, sideBarEmail, tunnelState } from "./model/format";
import { SCREENS, type ScreenKey } from "./model/screens";

export interface SidebarProps {
  current: ScreenKey;
  onSelect: (screen: ScreenKey) => void;
  snapshot: TunnelStatus;
  settings: DesktopConfig | null;
  /** New errors per screen, shown as a count on its entry (Activity). */
  counts?: Partial<Record<ScreenKey, number>>;
}

/** Brand row, one entry per screen, and the connection/account row at the bottom. */
export function Sidebar({ current, onSelect, snapshot, settings, counts }: SidebarProps) {
  const email = sideBarEmail(snapshot, settings);
  const countId = useId();
  return (
    <nav className="sidebar" aria-label="Screens">
      <div className="brand">
        <Mark size={26} color="var(--brand)" />
        <span className="brand-name">Quillfen</span>
      </div>
      {SCREENS.map((s) => {
        const count = counts?.[s.key] ?? 0;
        return (
          <button
            key={s.key}
            type="button"
            className={s.key === current ? "nav-entry is-active" : "nav-entry"}
            aria-current={s.key === current ? "page" : undefined}
            // The entry keeps its name; the count is its description.
            aria-describedby={count > 0 ? `${countId}-${s.key}` : undefined}
            onClick={() => onSelect(s.key)}
          >
            <NavIcon screen={s.key} />
            <span>{s.label}</span>
            {count > 0 && (
              <span className="nav-count" aria-hidden="true" data-testid={`nav-count-${s.key}`}>
                {count > 99 ? "99+" : count}
              </span>
            )}
            {count > 0 && (
              <span id={`${countId}-${s.key}`} hidden>
                {count === 1 ? "1 new error" : `${count} new errors`}
              </span>
            )}
          </button>
        );
      })}
      <div className="sidebar-foot">
        {/* The dot's meaning in words, announced politely whenever the tunnel's state changes. */}
        <div className="sr-only" role="status" data-testid="tunnel-announcer">
          Tunnel: {STATE_TEXT[tunnelState(snapshot)]}
        </div>
        <div className="account" data-testid="sidebar-account">
          <StatusDot tone={snapshot.connected ? "good" : "bad"} />
          <span className="account-email" title={email}>
            {email}
          </span>
        </div>
      </div>
    </nav>
  );
}
