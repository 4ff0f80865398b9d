import type { ButtonHTMLAttributes } from "react";

export interface ChipProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  marked?: boolean;
}

/** A small monospaced toggle button. */
export function Chip({ marked, className, type = "button", ...rest }: ChipProps) {
  return (
    <button
      type={type}
      className={["chip", marked && "is-marked", className].filter(Boolean).join(" ")}
      aria-pressed={marked ?? false}
      {...rest}
    />
  );
}
