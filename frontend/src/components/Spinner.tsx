/** A small turning ring, shown in a busy button in place of its label. */
export function Spinner({ label = "Working" }: { label?: string }) {
  return <span className="spinner" role="status" aria-label={label} />;
}
