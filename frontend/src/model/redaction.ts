// Secret headers (credentials, cookies, API keys, webhook signatures) are
// masked wherever a delivery is shown or handed on, unless the user reveals
// them; the history keeps them whole. The desktop masks "Copy as cURL", HAR
// exports and test cases by the same rule (desktop/redaction.cpp).

/** What a masked value is shown as. */
export const MASKED = "••••••••";

/** Authorization, Proxy-Authorization, Cookie, Set-Cookie, API-key names and signature names, in any case. */
export function isSecretHeader(name: string): boolean {
  const n = name.toLowerCase();
  if (n === "authorization" || n === "proxy-authorization" || n === "cookie" || n === "set-cookie") return true;
  return ["api-key", "apikey", "api_key", "signature"].some((k) => n.includes(k));
}

/**
 * The value as shown: masked for a secret header unless revealed. `named`: more
 * headers to mask (the signing setups' own signature headers), in any case.
 */
export function shownValue(name: string, value: string, reveal: boolean, named: readonly string[] = []): string {
  if (reveal) return value;
  const n = name.toLowerCase();
  return isSecretHeader(name) || named.some((h) => h.toLowerCase() === n) ? MASKED : value;
}

/** The signing setups' signature headers, which are masked whatever their names. */
export function signatureHeaders(config: { signing?: readonly { header: string }[] }): string[] {
  return (config.signing ?? []).map((s) => s.header).filter((h) => h !== "");
}
