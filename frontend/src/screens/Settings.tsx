import { useId, useState, type ReactNode } from "react";
import { useBackend } from "../backend/context";
import type { DesktopConfig } from "../backend/types";
import { Button, Spinner, Switch, TextInput } from "../components";
import { errorText } from "../model/format";
import { identityKey } from "../model/identity";
import { DEFAULT_HOLD_SECONDS, forwardToText, parseForwardTo, parseHoldSeconds } from "../model/settings";
import { HistorySettings } from "./HistorySettings";
import type { SettingsProps } from "./props";
import { SigningSecrets } from "./SigningSecrets";

/** A working copy that shares nothing with the root's record. */
const copyOf = (s: DesktopConfig): DesktopConfig => structuredClone(s);

/** The default local target, the endpoint selection, launch at login, the server; and sign-out. */
export function Settings({ settings, onSaved, onSignOut }: SettingsProps) {
  const backend = useBackend();
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);

  async function save(work: DesktopConfig) {
    setSaving(true);
    setSaved(false);
    setError("");
    try {
      await backend.SetConfig(work);
      const read = await backend.GetConfig();
      onSaved(read);
      setSaved(true);
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setSaving(false);
    }
  }

  // Every record the root hands over (this screen's own save read back, for
  // one) starts a new working copy; unsaved edits go. The outcome of the
  // last save stays. The panels below the form keep their own state (a
  // signing secret's note) across such a record.
  return (
    <div className="settings">
      <SettingsForm
        key={identityKey(settings)}
        settings={settings}
        saved={saved}
        error={error}
        saving={saving}
        onEdited={() => setSaved(false)}
        onSave={(work) => void save(work)}
        onSignOut={onSignOut}
      />
      <SigningSecrets settings={settings} onSaved={onSaved} />
      <HistorySettings />
    </div>
  );
}

interface SettingsFormProps {
  settings: DesktopConfig;
  saved: boolean;
  error: string;
  saving: boolean;
  onEdited: () => void;
  onSave: (work: DesktopConfig) => void;
  onSignOut: () => void;
}

/** The fields over a working copy of one settings record, and the action row. */
function SettingsForm({ settings, saved, error, saving, onEdited, onSave, onSignOut }: SettingsFormProps) {
  const ids = { target: useId(), endpoints: useId(), server: useId(), hold: useId() };
  const [work, setWork] = useState<DesktopConfig>(() => copyOf(settings));

  const edit = (patch: Partial<DesktopConfig>) => {
    setWork((w) => ({ ...w, ...patch }));
    onEdited();
  };

  return (
    <>
      <h1 className="screen-title">Settings</h1>
      <p className="screen-subtitle">Applies on the next reconnect.</p>

      <div className="rows-panel">
        <SettingRow id={ids.target} label="Forward to" description="Where incoming webhooks are delivered on this machine">
          <SettingInput id={ids.target} value={forwardToText(work)} onChange={(text) => edit(parseForwardTo(text))} />
        </SettingRow>
        <SettingRow id={ids.endpoints} label="Endpoints" description="Only forward these endpoints — blank means all">
          <SettingInput
            id={ids.endpoints}
            placeholder="all endpoints"
            value={work.endpoints ?? ""}
            onChange={(endpoints) => edit({ endpoints })}
          />
        </SettingRow>
        <SettingRow label="Launch at login" description="Start the tunnel automatically when you sign in">
          <Switch on={!!work.autoStart} label="Launch at login" onToggle={() => edit({ autoStart: !work.autoStart })} />
        </SettingRow>
        <SettingRow
          id={ids.hold}
          label="Hold while restarting"
          description="Seconds a delivery waits for a local server that refuses it — 0 turns it off"
        >
          <SettingInput
            id={ids.hold}
            value={String(work.holdSeconds ?? DEFAULT_HOLD_SECONDS)}
            onChange={(text) => edit({ holdSeconds: parseHoldSeconds(text) })}
          />
        </SettingRow>
        <SettingRow
          label="Show secret headers"
          description="Authorization, cookies, API keys and signatures unmasked in the details, Copy as cURL, HAR exports and test cases"
        >
          <Switch on={!!work.showSecrets} label="Show secret headers" onToggle={() => edit({ showSecrets: !work.showSecrets })} />
        </SettingRow>
        <SettingRow
          label="Desktop notifications"
          description="When the tunnel stays disconnected for 30 s, comes back, or a delivery starts failing"
        >
          <Switch
            on={!!work.notifications}
            label="Desktop notifications"
            onToggle={() => edit({ notifications: !work.notifications })}
          />
        </SettingRow>
        <SettingRow id={ids.server} label="Server" description="The Quillfen API this daemon connects to">
          <SettingInput id={ids.server} value={work.serverUrl ?? ""} onChange={(serverUrl) => edit({ serverUrl })} />
        </SettingRow>
      </div>

      <div className="action-row">
        <Button variant="primary" disabled={saving} onClick={() => onSave(work)} aria-label="Save changes">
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
    </>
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

function SettingInput(props: { id: string; value: string; placeholder?: string; onChange: (text: string) => void }) {
  return (
    <TextInput
      id={props.id}
      mono
      className="settings-input"
      placeholder={props.placeholder}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
    />
  );
}
