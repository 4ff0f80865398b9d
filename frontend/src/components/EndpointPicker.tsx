import { useEffect, useRef, useState } from "react";
import type { EndpointInfo } from "../backend/types";
import { endpointOptions, endpointShortId } from "../model/endpoints";
import { TextInput } from "./TextInput";

/** How long the menu stays after the input loses the focus, so a press on an entry lands first. */
export const PICKER_CLOSE_DELAY_MS = 120;

export interface EndpointPickerProps {
  endpoints: readonly EndpointInfo[];
  /** The selected endpoint's id; empty for none. */
  value: string;
  onChange: (id: string) => void;
  placeholder?: string;
  /** Accessible name of the input. */
  label?: string;
}

/** Chooses one of the account's endpoints by its id, with a search over name, id and slug. */
export function EndpointPicker({ endpoints, value, onChange, placeholder = "any endpoint", label }: EndpointPickerProps) {
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const cancelClose = () => {
    if (closeTimer.current !== undefined) clearTimeout(closeTimer.current);
    closeTimer.current = undefined;
  };
  useEffect(() => cancelClose, []);

  const selected = value ? endpoints.find((e) => e.id === value) : undefined;
  const options = open ? endpointOptions(endpoints, query) : [];

  return (
    <div className="picker">
      <TextInput
        mono
        className="picker-input"
        aria-label={label}
        aria-expanded={open}
        aria-autocomplete="list"
        role="combobox"
        value={open ? query : (selected?.name ?? "")}
        placeholder={selected ? selected.name : placeholder}
        onFocus={() => {
          cancelClose();
          setOpen(true);
          setQuery("");
        }}
        onChange={(e) => {
          setQuery(e.target.value);
          setOpen(true);
        }}
        onBlur={() => {
          cancelClose();
          closeTimer.current = setTimeout(() => {
            closeTimer.current = undefined;
            setOpen(false);
          }, PICKER_CLOSE_DELAY_MS);
        }}
      />
      {value !== "" && (
        <button
          type="button"
          className="picker-clear"
          title="Clear"
          aria-label="Clear"
          // Keeps the focus where it is.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            onChange("");
            setQuery("");
          }}
        >
          ×
        </button>
      )}
      {open && (
        <div className="picker-menu" role="listbox">
          {options.length === 0 ? (
            <div className="picker-empty">no endpoints</div>
          ) : (
            options.map((ep) => (
              <div
                key={ep.id}
                className="picker-entry"
                role="option"
                aria-selected={ep.id === value}
                onMouseDown={(e) => {
                  // The focus stays where it was.
                  e.preventDefault();
                  onChange(ep.id);
                  setOpen(false);
                }}
              >
                <span className="picker-name">{ep.name || "(unnamed)"}</span>
                <span className="picker-id">{endpointShortId(ep)}</span>
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}
