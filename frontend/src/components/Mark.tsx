/**
 * The product mark: an incoming line, a ring with two bars, and three lines
 * fanning out to the right, drawn on a 64-unit square.
 */
export function Mark({ size = 26, color }: { size?: number; color?: string }) {
  return (
    <svg
      className="mark"
      width={size}
      height={size}
      viewBox="0 0 64 64"
      fill="none"
      stroke="currentColor"
      strokeWidth={3.5}
      strokeLinecap="round"
      strokeLinejoin="round"
      style={color ? { color } : undefined}
      aria-hidden="true"
      focusable="false"
    >
      <line x1={4} y1={32} x2={22} y2={32} />
      <circle cx={4} cy={32} r={3} fill="currentColor" stroke="none" />
      <circle cx={32} cy={32} r={10} />
      <line x1={27} y1={29.5} x2={37} y2={29.5} strokeWidth={2} />
      <line x1={27} y1={34.5} x2={37} y2={34.5} strokeWidth={2} />
      <line x1={41} y1={26} x2={58} y2={12} />
      <line x1={42} y1={32} x2={58} y2={32} />
      <line x1={41} y1={38} x2={58} y2={52} />
      <circle cx={58} cy={12} r={3} fill="currentColor" stroke="none" />
      <circle cx={58} cy={32} r={3} fill="currentColor" stroke="none" />
      <circle cx={58} cy={52} r={3} fill="currentColor" stroke="none" />
    </svg>
  );
}
