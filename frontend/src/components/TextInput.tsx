import { forwardRef, type InputHTMLAttributes } from "react";

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  /** Monospaced text (hosts, ids, targets). */
  mono?: boolean;
  /** Red border, for a value that cannot be used. */
  invalid?: boolean;
}

/** A single-line input; ordinary input attributes are passed on. */
export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput(
  { mono, invalid, className, type = "text", ...rest },
  ref,
) {
  const cls = ["input", mono && "input-mono", invalid && "is-invalid", className].filter(Boolean).join(" ");
  return <input ref={ref} type={type} className={cls} aria-invalid={invalid || undefined} {...rest} />;
});
