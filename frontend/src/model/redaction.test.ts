import { describe, expect, it } from "vitest";
import { MASKED, isSecretHeader, shownValue, signatureHeaders } from "./redaction";

describe("secret headers", () => {
  it("names credentials, cookies, API keys and signatures in any case", () => {
    const secret = ["Authorization", "proxy-authorization", "COOKIE", "Set-Cookie", "X-Api-Key", "apikey", "X-API_KEY",
      "Stripe-Signature", "webhook-signature", "X-Hub-Signature-256"];
    const plain = ["Content-Type", "X-Webhook-Source", "webhook-id", "webhook-timestamp", "User-Agent", "Accept"];
    for (const n of secret) expect(isSecretHeader(n), n).toBe(true);
    for (const n of plain) expect(isSecretHeader(n), n).toBe(false);
  });

  it("masks only secrets, and nothing once revealed", () => {
    expect(shownValue("Authorization", "Bearer x", false)).toBe(MASKED);
    expect(shownValue("Authorization", "Bearer x", true)).toBe("Bearer x");
    expect(shownValue("Content-Type", "text/plain", false)).toBe("text/plain");
  });

  it("masks the signing setups' own headers too, in any case", () => {
    const named = signatureHeaders({ signing: [{ header: "X-Shop-Hmac" }, { header: "" }] });
    expect(named).toEqual(["X-Shop-Hmac"]);
    expect(shownValue("x-shop-HMAC", "abc", false, named)).toBe(MASKED);
    expect(shownValue("x-shop-HMAC", "abc", true, named)).toBe("abc");
    expect(shownValue("X-Shop-Topic", "orders", false, named)).toBe("orders");
  });
});
