import { useId, useState } from "react";
import { useOptionalBackend } from "../backend/context";
import type { Delivery } from "../backend/types";
import { Button, TextInput } from "../components";
import { codeBad, codeText } from "../model/delivery";
import { checkJson, headersText, looksLikeJson, parseHeaders } from "../model/editor";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * "Edit and replay": the request's method, path, headers and body, editable;
 * a JSON body is checked as it is typed (the error's line and column shown)
 * and can be pretty-printed. "Send" replays it through the desktop's request
 * building and lists it as an edited replay of the original.
 */
export function ReplayEditor({
  delivery: d,
  reveal,
  named,
  onDone,
  onCancel,
}: {
  delivery: Delivery;
  reveal: boolean;
  /** More headers to mask: the signing setups' own signature headers. */
  named: readonly string[];
  onDone: (note: { text: string; bad: boolean }) => void;
  onCancel: () => void;
}) {
  const backend = useOptionalBackend();
  const ids = { method: useId(), path: useId(), headers: useId(), body: useId(), bodyError: useId(), resign: useId() };
  const json = looksLikeJson(d.body ?? "", d.headers);
  const [method, setMethod] = useState(d.method);
  const [path, setPath] = useState(d.path);
  const [headers, setHeaders] = useState(() => headersText(d.headers, reveal, named));
  const [body, setBody] = useState(() => {
    const check = checkJson(d.body ?? "");
    return json && check.ok ? check.pretty : (d.body ?? "");
  });
  const [resign, setResign] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const check = json ? checkJson(body) : null;
  const parsed = parseHeaders(headers, d.headers);

  const send = () => {
    if (!backend || !parsed.ok) return;
    setBusy(true);
    setError("");
    backend
      .ReplayEdited(d.id, { method, path, headers: parsed.headers, body, resign })
      .then(
        (entry) => onDone({ text: `Replayed — ${codeText(entry)}`, bad: codeBad(entry) }),
        (e) => setError(errorText(e)),
      )
      .finally(() => setBusy(false));
  };

  return (
    <div className="replay-editor" role="group" aria-label="Edit and replay" data-testid="replay-editor">
      <div className="editor-line">
        <label htmlFor={ids.method}>Method</label>
        <TextInput id={ids.method} mono className="editor-method" value={method} onChange={(e) => setMethod(e.target.value)} />
        <label htmlFor={ids.path}>Path</label>
        <TextInput id={ids.path} mono value={path} onChange={(e) => setPath(e.target.value)} />
      </div>
      <label htmlFor={ids.headers}>Headers</label>
      <textarea
        id={ids.headers}
        className="input input-mono editor-area"
        rows={Math.min(8, Math.max(3, headers.split("\n").length))}
        value={headers}
        spellCheck={false}
        aria-invalid={!parsed.ok || undefined}
        onChange={(e) => setHeaders(e.target.value)}
      />
      {!parsed.ok && <p className="editor-error">{parsed.message}</p>}
      <label htmlFor={ids.body}>Body</label>
      <textarea
        id={ids.body}
        className="input input-mono editor-area"
        rows={10}
        value={body}
        spellCheck={false}
        aria-invalid={(check && !check.ok) || undefined}
        aria-describedby={check && !check.ok ? ids.bodyError : undefined}
        onChange={(e) => setBody(e.target.value)}
      />
      {check && !check.ok && (
        <p className="editor-error" id={ids.bodyError} data-testid="json-error">
          JSON error at line {check.line}, column {check.column}: {check.message}
        </p>
      )}
      <div className="detail-actions">
        <Button variant="primary" onClick={send} disabled={busy || !parsed.ok}>
          {busy ? "Sending…" : "Send"}
        </Button>
        {check?.ok && (
          <Button onClick={() => setBody(check.pretty)} title="Write the JSON body out again with two-space indentation">
            Format JSON
          </Button>
        )}
        {d.signature && (
          <label className="editor-check" htmlFor={ids.resign}>
            <input id={ids.resign} type="checkbox" checked={resign} onChange={(e) => setResign(e.target.checked)} />
            Re-sign
          </label>
        )}
        <Button onClick={onCancel}>Cancel</Button>
        <span role="status" className="detail-note is-bad">
          {error}
        </span>
      </div>
    </div>
  );
}
