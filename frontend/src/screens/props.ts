// What the root hands to each screen and what it expects back.
import type { Delivery, DesktopConfig, EndpointInfo, Matcher, TunnelStatus } from "../backend/types";
import type { RuleChange } from "../model/rules";

export interface SignInProps {
  settings: DesktopConfig;
  /** Called after Login and StartTunnel have both succeeded. */
  onSignedIn: () => Promise<void> | void;
}

export interface StatusProps {
  snapshot: TunnelStatus;
  deliveries: readonly Delivery[];
  onStart: () => void;
  onStop: () => void;
}

export interface DeliveriesProps {
  deliveries: readonly Delivery[];
  snapshot: TunnelStatus;
  endpoints: readonly EndpointInfo[];
  /** Hands the current filter over to the forwarding screen. */
  onSaveAsRule: (filter: Matcher) => void;
  /** Secret headers shown unmasked when a delivery is opened or exported (the settings' switch). */
  showSecrets?: boolean;
  /** The signing setups' signature headers, masked like the other secret headers. */
  signatureHeaders?: readonly string[];
}

export interface ForwardingProps {
  settings: DesktopConfig;
  endpoints: readonly EndpointInfo[];
  /** A filter to open the rule editor with, once. */
  prefill: Matcher | null;
  onPrefillConsumed: () => void;
  /** Saves a change of the rule list (queued by the holder of the settings record); true once saved. */
  saveRules: (change: RuleChange) => Promise<boolean>;
  /** Whether rule saves are queued or under way. */
  saving: boolean;
}

export interface SettingsProps {
  settings: DesktopConfig;
  onSaved: (settings: DesktopConfig) => void;
  onSignOut: () => void;
}
