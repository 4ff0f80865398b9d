import type { DesktopConfig, TunnelStatus } from "./backend/types";
import { Mark, NavIcon, StatusDot } from "./components";
import { STATE_TEXT, sideBarEmail, tunnelState } from "./model/format";
import { SCREENS, type ScreenKey } from "./model/screens";

export interface SidebarProps {
  current: ScreenKey;
  onSelect: (screen: ScreenKey) => void;
  snapshot: TunnelStatus;
  settings: DesktopConfig | null;
}

/** Brand row, one entry per screen, and the connection/account row at the bottom. */
export function Sidebar({ current, onSelect, snapshot, settings }: SidebarProps) {
  const email = sideBarEmail(snapshot, settings);
  return (
    <nav className="sidebar" aria-label="Screens">
      <div className="brand">
        <Mark size={26} color="var(--brand)" />
        <span className="brand-name">Quillfen</span>
      </div>
      {SCREENS.map((s) => (
        <button
          key={s.key}
          type="button"
          className={s.key === current ? "nav-entry is-active" : "nav-entry"}
          aria-current={s.key === current ? "page" : undefined}
          onClick={() => onSelect(s.key)}
        >
          <NavIcon screen={s.key} />
          <span>{s.label}</span>
        </button>
      ))}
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
