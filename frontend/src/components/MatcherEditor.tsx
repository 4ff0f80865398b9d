import type { ReactNode } from "react";
import type { EndpointInfo, Matcher } from "../backend/types";
import {
  METHOD_CHIPS,
  SEARCH_FIELDS,
  fieldMarked,
  searchInvalid,
  toggleMethod,
  toggleSearchField,
  type StatusChoice,
  type TransformedChoice,
} from "../model/filter";
import { Chip } from "./Chip";
import { EndpointPicker } from "./EndpointPicker";
import { Segmented, type SegmentOption } from "./Segmented";
import { TextInput } from "./TextInput";

const STATUS_OPTIONS: readonly SegmentOption<StatusChoice>[] = [
  { value: "any", label: "All" },
  { value: "ok", label: "OK" },
  { value: "failed", label: "Failed" },
];

const TRANSFORMED_OPTIONS: readonly SegmentOption<TransformedChoice>[] = [
  { value: "any", label: "Any" },
  { value: "yes", label: "Yes" },
  { value: "no", label: "No" },
];

export interface MatcherEditorProps {
  value: Matcher;
  /** Receives the whole new record, one field replaced. */
  onChange: (next: Matcher) => void;
  endpoints: readonly EndpointInfo[];
  showSearch?: boolean;
  showStatus?: boolean;
  showSearchIn?: boolean;
  showEndpoint?: boolean;
  endpointPlaceholder?: string;
}

/**
 * One row of the editor: a small upper-case label in the label column, then
 * its controls; a row without a label spans both columns.
 */
export function EditorRow({ label, children, labelFor }: { label?: string; children: ReactNode; labelFor?: string }) {
  return (
    <div className={label === undefined ? "editor-row is-wide" : "editor-row"}>
      {label !== undefined && (
        <label className="editor-label" htmlFor={labelFor}>
          {label}
        </label>
      )}
      <div className="editor-controls">{children}</div>
    </div>
  );
}

/** A segmented choice whose missing value counts as "any". */
function ChoiceRow<V extends string>(props: {
  label: string;
  options: readonly SegmentOption<V>[];
  value: string | undefined;
  onChange: (v: V) => void;
}) {
  return (
    <EditorRow label={props.label}>
      <Segmented
        label={props.label}
        options={props.options}
        value={(props.value || "any") as V}
        onChange={props.onChange}
      />
    </EditorRow>
  );
}

/** Edits a matcher-shaped record: the condition of a rule, or the delivery list's filter. */
export function MatcherEditor({
  value,
  onChange,
  endpoints,
  showSearch = true,
  showStatus = false,
  showSearchIn = false,
  showEndpoint = true,
  endpointPlaceholder,
}: MatcherEditorProps) {
  const set = <K extends keyof Matcher>(key: K, v: Matcher[K]) => onChange({ ...value, [key]: v });
  const invalid = searchInvalid(value);
  const methods = value.methods ?? [];

  return (
    <div className="matcher-editor">
      {showSearch && (
        <EditorRow>
          <TextInput
            className="editor-search"
            aria-label="Search text"
            value={value.text ?? ""}
            placeholder={value.regex ? "regex…" : "search path, body, source…"}
            invalid={invalid}
            onChange={(e) => set("text", e.target.value)}
          />
          <Chip
            marked={!!value.regex}
            aria-label="Regex"
            title="Interpret the search as a regular expression"
            onClick={() => set("regex", !value.regex)}
          >
            .*
          </Chip>
          {invalid && <span className="editor-hint is-invalid">invalid regex</span>}
        </EditorRow>
      )}
      <EditorRow label="Method">
        <div className="chip-group" role="group" aria-label="Method">
          {METHOD_CHIPS.map((c) => (
            <Chip key={c.method} marked={methods.includes(c.method)} onClick={() => set("methods", toggleMethod(methods, c.method))}>
              {c.label}
            </Chip>
          ))}
        </div>
      </EditorRow>
      {showStatus && (
        <ChoiceRow label="Status" options={STATUS_OPTIONS} value={value.status} onChange={(v) => set("status", v)} />
      )}
      <ChoiceRow
        label="Transformed"
        options={TRANSFORMED_OPTIONS}
        value={value.transformed}
        onChange={(v) => set("transformed", v)}
      />
      {showEndpoint && (
        <EditorRow label="Endpoint">
          <EndpointPicker
            label="Endpoint"
            endpoints={endpoints}
            value={value.endpoint ?? ""}
            onChange={(id) => set("endpoint", id)}
            placeholder={endpointPlaceholder}
          />
        </EditorRow>
      )}
      {showSearchIn && (
        <EditorRow label="Search in">
          <div className="chip-group" role="group" aria-label="Search in">
            {SEARCH_FIELDS.map((f) => (
              <Chip key={f} marked={fieldMarked(value.fields, f)} onClick={() => set("fields", toggleSearchField(value.fields, f))}>
                {f}
              </Chip>
            ))}
          </div>
        </EditorRow>
      )}
    </div>
  );
}
