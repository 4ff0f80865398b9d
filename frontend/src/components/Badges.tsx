import type { ReactNode } from "react";
import { methodBadge } from "../model/format";

/** An HTTP method in a tinted badge. */
export function MethodBadge({ method }: { method: string }) {
  const b = methodBadge(method);
  return <span className={`method method-${b.tone}`}>{b.label}</span>;
}

/** An endpoint name in the brand colours. */
export function BrandBadge({ children, title }: { children: ReactNode; title?: string }) {
  return (
    <span className="brand-badge" title={title}>
      {children}
    </span>
  );
}

/**
 * A small monospaced tag (rule name; the warn variant marks a transformed
 * delivery). A tag showing a symbol gets a label, which assistive technology
 * reads in its place.
 */
export function SmallTag({ children, title, warn, label }: { children: ReactNode; title?: string; warn?: boolean; label?: string }) {
  return (
    <span
      className={warn ? "tag tag-warn" : "tag"}
      title={title}
      role={label ? "img" : undefined}
      aria-label={label}
    >
      {children}
    </span>
  );
}
