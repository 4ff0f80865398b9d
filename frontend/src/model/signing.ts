// The signing schemes an endpoint's webhooks can be checked with.

export interface SigningScheme {
  id: "hmac-sha256" | "timestamped" | "standard";
  label: string;
  /** The header the signature travels in unless the user names another. */
  header: string;
}

export const SIGNING_SCHEMES: readonly SigningScheme[] = [
  { id: "hmac-sha256", label: "HMAC-SHA256 of the body (sha256=…)", header: "X-Hub-Signature-256" },
  { id: "timestamped", label: "Timestamped (t=…,v1=…)", header: "Stripe-Signature" },
  { id: "standard", label: "Standard Webhooks (whsec_…)", header: "webhook-signature" },
];

/** The label of a scheme id, or the id itself when it is not known. */
export function schemeLabel(id: string): string {
  return SIGNING_SCHEMES.find((s) => s.id === id)?.label ?? id;
}
