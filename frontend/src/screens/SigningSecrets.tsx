import { useEffect, useId, useState } from "react";
import { useBackend } from "../backend/context";
import type { DesktopConfig, EndpointInfo } from "../backend/types";
import { Button, TextInput } from "../components";
import { errorText } from "../model/format";
import { SIGNING_SCHEMES, schemeLabel } from "../model/signing";

/**
 * The endpoints whose webhook signatures are checked: scheme and header are
 * settings, the secret goes to the system's credential store and never comes
 * back to the page.
 */
export function SigningSecrets({ settings, onSaved }: { settings: DesktopConfig; onSaved: (s: DesktopConfig) => void }) {
  const backend = useBackend();
  const ids = { endpoint: useId(), scheme: useId(), header: useId(), secret: useId() };
  const [endpoints, setEndpoints] = useState<EndpointInfo[]>([]);
  const [endpointId, setEndpointId] = useState("");
  const [scheme, setScheme] = useState<string>(SIGNING_SCHEMES[0].id);
  const [header, setHeader] = useState("");
  const [secret, setSecret] = useState("");
  const [note, setNote] = useState<{ text: string; bad: boolean } | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    backend.ListEndpoints().then(
      (list) => live && setEndpoints(Array.isArray(list) ? list : []),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [backend]);

  const endpointName = (id: string) => (id === "" ? "All endpoints" : (endpoints.find((e) => e.id === id)?.name ?? id));
  const setups = settings.signing ?? [];
  const defaultHeader = SIGNING_SCHEMES.find((s) => s.id === scheme)?.header ?? "";

  async function run(action: () => Promise<void>, done: string) {
    setBusy(true);
    setNote(null);
    try {
      await action();
      onSaved(await backend.GetConfig());
      setNote({ text: done, bad: false });
    } catch (reason) {
      setNote({ text: errorText(reason), bad: true });
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="rows-panel signing-panel" aria-labelledby={`${ids.endpoint}-title`}>
      <div className="rows-item signing-head">
        <div className="rows-label">
          <h2 className="rows-title" id={`${ids.endpoint}-title`}>
            Signing secrets
          </h2>
          <div className="rows-desc">Check each delivery's provider signature — kept in the system's credential store</div>
        </div>
      </div>
      {setups.map((s) => (
        <div className="rows-item signing-setup" key={s.endpointId} data-testid="signing-setup">
          <div className="rows-label">
            <div className="rows-title">{endpointName(s.endpointId)}</div>
            <div className="rows-desc mono">
              {schemeLabel(s.scheme)}
              {s.scheme !== "standard" ? ` · ${s.header || SIGNING_SCHEMES.find((x) => x.id === s.scheme)?.header}` : ""}
            </div>
          </div>
          <Button
            disabled={busy}
            aria-label={`Remove the signing secret of ${endpointName(s.endpointId)}`}
            onClick={() => void run(() => backend.RemoveSigningSecret(s.endpointId), "Secret removed")}
          >
            Remove
          </Button>
        </div>
      ))}
      <div className="signing-form">
        <label htmlFor={ids.endpoint}>Endpoint</label>
        <select id={ids.endpoint} className="input settings-select" value={endpointId} onChange={(e) => setEndpointId(e.target.value)}>
          <option value="">All endpoints</option>
          {endpoints.map((e) => (
            <option key={e.id} value={e.id}>
              {e.name}
            </option>
          ))}
        </select>
        <label htmlFor={ids.scheme}>Scheme</label>
        <select id={ids.scheme} className="input settings-select" value={scheme} onChange={(e) => setScheme(e.target.value)}>
          {SIGNING_SCHEMES.map((s) => (
            <option key={s.id} value={s.id}>
              {s.label}
            </option>
          ))}
        </select>
        {scheme !== "standard" && (
          <>
            <label htmlFor={ids.header}>Header</label>
            <TextInput id={ids.header} mono placeholder={defaultHeader} value={header} onChange={(e) => setHeader(e.target.value)} />
          </>
        )}
        <label htmlFor={ids.secret}>Secret</label>
        <TextInput
          id={ids.secret}
          mono
          type="password"
          autoComplete="off"
          placeholder={scheme === "standard" ? "whsec_…" : "signing secret"}
          value={secret}
          onChange={(e) => setSecret(e.target.value)}
        />
      </div>
      <div className="action-row signing-actions">
        <Button
          variant="primary"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              await backend.SetSigningSecret(endpointId, scheme, scheme === "standard" ? "" : header.trim(), secret);
              setSecret("");
            }, "Secret saved")
          }
        >
          Save secret
        </Button>
        <span role="status" className={note?.bad ? "save-error" : "saved-note"}>
          {note?.text ?? ""}
        </span>
      </div>
    </section>
  );
}
