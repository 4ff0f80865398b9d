import { useRef, useState, type FormEvent } from "react";
import { useBackend } from "../backend/context";
import { Button, Field, Mark, Spinner, TextInput } from "../components";
import { errorText, stripScheme } from "../model/format";
import type { SignInProps } from "./props";

/** Signs in, starts the tunnel and hands over to the signed-in layout. */
export function SignIn({ settings, onSignedIn }: SignInProps) {
  const backend = useBackend();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // Guards against a second submit in the same tick, before `busy` re-renders.
  const busyRef = useRef(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (email === "" || password === "" || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError("");
    try {
      await backend.Login(email, password);
      await backend.StartTunnel();
      await onSignedIn();
    } catch (reason) {
      setError(errorText(reason) || "Sign in failed");
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  return (
    <main className="signin">
      <Mark size={52} color="var(--brand)" />
      <h1 className="signin-title">Link this machine</h1>
      <p className="signin-lede">Sign in to forward webhooks from Quillfen straight to your localhost.</p>
      <form className="signin-form" onSubmit={submit}>
        <Field label="Email">
          <TextInput
            type="email"
            autoFocus
            autoComplete="username"
            placeholder="you@company.com"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </Field>
        <Field label="Password">
          <TextInput
            type="password"
            autoComplete="current-password"
            placeholder="••••••••••••"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </Field>
        {error !== "" && (
          <div className="signin-error" role="alert">
            {error}
          </div>
        )}
        <Button type="submit" variant="primary" large className="signin-submit" disabled={busy}>
          {busy ? <Spinner label="Signing in" /> : "Sign in & connect"}
        </Button>
      </form>
      <div className="signin-foot">
        Server · <code>{stripScheme(settings.serverUrl)}</code>
      </div>
    </main>
  );
}
