// PLACEHOLDER: the settings screen (forward target, endpoints, launch at
// login, server, save) is built on top of this frame; replace this body and
// keep SettingsProps. Only "Sign out" works here so far.
import { Button } from "../components";
import type { SettingsProps } from "./props";

export function Settings({ onSignOut }: SettingsProps) {
  return (
    <div className="screen" data-placeholder="settings">
      <h1 className="screen-title">Settings</h1>
      <p className="screen-subtitle">Applies on the next reconnect.</p>
      <div className="action-row">
        <Button className="push-right" onClick={onSignOut}>
          Sign out
        </Button>
      </div>
    </div>
  );
}
