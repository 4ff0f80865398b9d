export interface SwitchProps {
  on: boolean;
  onToggle: () => void;
  /** Accessible name. */
  label?: string;
  disabled?: boolean;
}

/** An on/off switch; it is a plain button, so it never submits a form. */
export function Switch({ on, onToggle, label, disabled }: SwitchProps) {
  return (
    <button
      type="button"
      className={on ? "switch is-on" : "switch"}
      aria-pressed={on}
      aria-label={label}
      disabled={disabled}
      onClick={onToggle}
    >
      <span className="switch-knob" />
    </button>
  );
}
