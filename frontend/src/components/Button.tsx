import type { ButtonHTMLAttributes, ReactNode } from "react";

export type ButtonVariant = "primary" | "ghost" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  large?: boolean;
  /** Marked toggle look (ghost buttons such as a panel toggle). */
  marked?: boolean;
  children?: ReactNode;
}

/** The page's button; ordinary button attributes are passed on. */
export function Button({ variant = "ghost", large, marked, className, type = "button", ...rest }: ButtonProps) {
  const cls = ["btn", `btn-${variant}`, large && "btn-lg", marked && "is-marked", className]
    .filter(Boolean)
    .join(" ");
  return <button type={type} className={cls} {...rest} />;
}
