import { useEffect, useRef, useState, type ReactNode } from "react";
import { useBackend } from "../backend/context";
import type { DesktopConfig } from "../backend/types";
import { Button, Spinner, Switch, TextInput } from "../components";
import { errorText } from "../model/format";
import { forwardToText, parseForwardTo } from "../model/settings";
import type { SettingsProps } from "./props";

/** A working copy that shares nothing with the root's record. */
const copyOf = (s: DesktopConfig): DesktopConfig => structuredClone(s);

/** The default local target, the endpoint selection, launch at login, the server; and sign-out. */
export function Settings({ settings, onSaved, onSignOut }: SettingsProps) {
  const backend = useBackend();
  const [work, setWork] = useState<DesktopConfig>(() => copyOf(settings));
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // A new record from the root replaces the working copy; unsaved edits go.
  const handed = useRef(settings);
  useEffect(() => {
    if (handed.current === settings) return;
    handed.current = settings;
    setWork(copyOf(settings));
  }, [settings]);

  const edit = (patch: Partial<DesktopConfig>) => {
    setWork((w) => ({ ...w, ...patch }));
    setSaved(false);
  };

  async function save() {
    setSaving(true);
    setSaved(false);
    setError("");
    try {
      await backend.SetConfig(work);
      const read = await backend.GetConfig();
      onSaved(read);
      if (mounted.current) setSaved(true);
    } catch (reason) {
      if (mounted.current) setError(errorText(reason));
    } finally {
      if (mounted.current) setSaving(false);
    }
  }

  return (
    <div className="settings">
      <h1 className="screen-title">Settings</h1>
      <p className="screen-subtitle">Applies on the next reconnect.</p>

      <div className="rows-panel">
        <SettingRow id="set-target" label="Forward to" description="Where incoming webhooks are delivered on this machine">
          <TextInput
            id="set-target"
            mono
            className="settings-input"
            value={forwardToText(work)}
            onChange={(e) => edit(parseForwardTo(e.target.value))}
          />
        </SettingRow>
        <SettingRow id="set-endpoints" label="Endpoints" description="Only forward these endpoints — blank means all">
          <TextInput
            id="set-endpoints"
            mono
            className="settings-input"
            placeholder="all endpoints"
            value={work.endpoints ?? ""}
            onChange={(e) => edit({ endpoints: e.target.value })}
          />
        </SettingRow>
        <SettingRow label="Launch at login" description="Start the tunnel automatically when you sign in">
          <Switch on={!!work.autoStart} label="Launch at login" onToggle={() => edit({ autoStart: !work.autoStart })} />
        </SettingRow>
        <SettingRow id="set-server" label="Server" description="The Quillfen API this daemon connects to">
          <TextInput
            id="set-server"
            mono
            className="settings-input"
            value={work.serverUrl ?? ""}
            onChange={(e) => edit({ serverUrl: e.target.value })}
          />
        </SettingRow>
      </div>

      <div className="action-row">
        <Button variant="primary" disabled={saving} onClick={() => void save()} aria-label="Save changes">
          {saving ? <Spinner label="Saving" /> : "Save changes"}
        </Button>
        {saved && <span className="saved-note">Saved</span>}
        {error !== "" && (
          <span className="save-error" role="alert">
            {error}
          </span>
        )}
        <Button className="push-right" onClick={onSignOut}>
          Sign out
        </Button>
      </div>
    </div>
  );
}

function SettingRow({
  id,
  label,
  description,
  children,
}: {
  id?: string;
  label: string;
  description: string;
  children: ReactNode;
}) {
  return (
    <div className="rows-item">
      <div className="rows-label">
        {id ? (
          <label className="rows-title" htmlFor={id}>
            {label}
          </label>
        ) : (
          <div className="rows-title">{label}</div>
        )}
        <div className="rows-desc">{description}</div>
      </div>
      {children}
    </div>
  );
}
