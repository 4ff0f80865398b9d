import type { ReactNode } from "react";
import type { ScreenKey } from "../model/screens";

/** Outline of a six-toothed gear around (12, 12): valleys at radius 7, teeth reaching 9.4. */
function gearPath(): string {
  const inner = 7;
  const outer = 9.4;
  const pt = (r: number, deg: number) => {
    const a = (deg * Math.PI) / 180;
    return `${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`;
  };
  let d = "";
  for (let i = 0; i < 6; i++) {
    const c = i * 60 - 90;
    d += `${i === 0 ? "M" : "L"}${pt(inner, c - 17)} L${pt(outer, c - 11)} A${outer} ${outer} 0 0 1 ${pt(outer, c + 11)} L${pt(inner, c + 17)} A${inner} ${inner} 0 0 1 ${pt(inner, c + 43)} `;
  }
  return d + "Z";
}

const GEAR = gearPath();

const DRAWINGS: Record<ScreenKey, ReactNode> = {
  status: (
    <>
      <circle cx={12} cy={12} r={3} />
      <path d="M4 12h5M15 12h5" />
    </>
  ),
  deliveries: <path d="M4 6h16M4 12h16M4 18h10" />,
  activity: <path d="M3 12h4l3-7 4 14 3-7h4" />,
  forwarding: <path d="M4 7h11M15 4l4 3-4 3M4 17h11M15 14l4 3-4 3" />,
  settings: (
    <>
      <circle cx={12} cy={12} r={3} />
      <path d={GEAR} />
    </>
  ),
};

/**
 * An outline icon on a 24-unit grid, drawn in the text colour around it and
 * hidden from assistive technology (the text beside it says what it means).
 */
export function StrokeIcon({
  className,
  size,
  strokeWidth,
  children,
}: {
  className: string;
  size: number;
  strokeWidth: number;
  children: ReactNode;
}) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

/** The side bar's icon of a screen, drawn in the entry's text colour. */
export function NavIcon({ screen }: { screen: ScreenKey }) {
  return (
    <StrokeIcon className="nav-icon" size={17} strokeWidth={2}>
      {DRAWINGS[screen]}
    </StrokeIcon>
  );
}
