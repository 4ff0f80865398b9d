export type Tone = "good" | "bad" | "warn" | "info";

/** A small round indicator; "live" makes its halo pulse. */
export function StatusDot({ tone = "good", live }: { tone?: Tone; live?: boolean }) {
  return <span className={`dot dot-${tone}${live ? " is-live" : ""}`} aria-hidden="true" />;
}
