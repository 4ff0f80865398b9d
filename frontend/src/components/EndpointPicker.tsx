import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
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
  // The entry that the arrow keys have reached (-1: none); Enter picks it.
  const [active, setActive] = useState(-1);
  const listId = useId();
  const inputRef = useRef<HTMLInputElement>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const cancelClose = () => {
    if (closeTimer.current !== undefined) clearTimeout(closeTimer.current);
    closeTimer.current = undefined;
  };
  useEffect(() => cancelClose, []);

  const selected = value ? endpoints.find((e) => e.id === value) : undefined;
  const options = open ? endpointOptions(endpoints, query) : [];
  const activeIndex = active < options.length ? active : -1;
  const optionId = (i: number) => `${listId}-${i}`;

  const pick = (id: string) => {
    onChange(id);
    setOpen(false);
    setActive(-1);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const n = options.length;
    switch (e.key) {
      case "ArrowDown":
      case "ArrowUp": {
        e.preventDefault();
        const down = e.key === "ArrowDown";
        if (!open) {
          // Opens on the full list, as focusing does, at its first or last entry.
          const all = endpointOptions(endpoints, "");
          setQuery("");
          setOpen(true);
          setActive(all.length === 0 ? -1 : down ? 0 : all.length - 1);
        } else if (n > 0) {
          setActive(down ? (activeIndex + 1) % n : activeIndex <= 0 ? n - 1 : activeIndex - 1);
        }
        break;
      }
      case "Home":
      case "End":
        if (open && n > 0) {
          e.preventDefault();
          setActive(e.key === "Home" ? 0 : n - 1);
        }
        break;
      case "Enter":
        if (open && activeIndex >= 0) {
          e.preventDefault();
          pick(options[activeIndex].id);
        }
        break;
      case "Escape":
        // Closes only the menu; the editor around it stays open.
        if (open) {
          e.preventDefault();
          e.stopPropagation();
          setOpen(false);
          setActive(-1);
        }
        break;
    }
  };

  return (
    <div className="picker">
      <TextInput
        ref={inputRef}
        mono
        className="picker-input"
        aria-label={label}
        aria-expanded={open}
        aria-autocomplete="list"
        aria-controls={open ? listId : undefined}
        aria-activedescendant={activeIndex >= 0 ? optionId(activeIndex) : undefined}
        role="combobox"
        value={open ? query : (selected?.name ?? "")}
        placeholder={selected ? selected.name : placeholder}
        onFocus={() => {
          cancelClose();
          setOpen(true);
          setQuery("");
          setActive(-1);
        }}
        onChange={(e) => {
          setQuery(e.target.value);
          setOpen(true);
          setActive(-1);
        }}
        onKeyDown={onKeyDown}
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
          onClick={(e) => {
            // Pressed from the keyboard it has the focus, which would go with it: back to the input.
            const hadFocus = document.activeElement === e.currentTarget;
            onChange("");
            setQuery("");
            if (hadFocus) inputRef.current?.focus();
          }}
        >
          ×
        </button>
      )}
      {open && (
        <div
          className="picker-menu"
          id={listId}
          role={options.length > 0 ? "listbox" : undefined}
          aria-label={options.length > 0 ? label : undefined}
        >
          {options.length === 0 ? (
            <div className="picker-empty" role="status">
              no endpoints
            </div>
          ) : (
            options.map((ep, i) => (
              <div
                key={ep.id}
                id={optionId(i)}
                className={i === activeIndex ? "picker-entry is-active" : "picker-entry"}
                role="option"
                aria-selected={i === activeIndex}
                onMouseDown={(e) => {
                  // The focus stays where it was.
                  e.preventDefault();
                  pick(ep.id);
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
