import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";

export type ButtonVariant = "primary" | "ghost" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  large?: boolean;
  /** Marked toggle look (ghost buttons such as a panel toggle). */
  marked?: boolean;
  children?: ReactNode;
}

/** The page's button; ordinary button attributes (and a ref, to move the focus to it) are passed on. */
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "ghost", large, marked, className, type = "button", ...rest },
  ref,
) {
  const cls = ["btn", `btn-${variant}`, large && "btn-lg", marked && "is-marked", className]
    .filter(Boolean)
    .join(" ");
  return <button ref={ref} type={type} className={cls} {...rest} />;
});
