import { useEffect, useId, useRef, useState } from "react";
import type { EndpointInfo, Matcher } from "../backend/types";
import {
  Button,
  EditorRow,
  EndpointPicker,
  MatcherEditor,
  Segmented,
  Spinner,
  Switch,
  TextInput,
  type SegmentOption,
} from "../components";
import { filterActive } from "../model/filter";
import {
  UNTITLED_RULE,
  deleteRule,
  editRule,
  finishRule,
  newRule,
  ruleSummary,
  toggleRule,
  upsertRule,
  type EditedRule,
  type EditorMode,
} from "../model/rules";
import type { ForwardingProps } from "./props";
import { useForwardingFocus } from "./useForwardingFocus";

const MODES: readonly SegmentOption<EditorMode>[] = [
  { value: "simple", label: "Simple" },
  { value: "advanced", label: "Advanced" },
];

/** Lists, creates, edits, switches and deletes the local forwarding rules; every change is saved at once. */
export function Forwarding({ settings, endpoints, prefill, onPrefillConsumed, saveRules, saving }: ForwardingProps) {
  // A filter handed over from the deliveries screen opens the editor on a
  // new rule made from it, once: at the first render, or in the render that
  // sees a later one.
  const [editing, setEditing] = useState<EditedRule | null>(() => (prefill ? newRule(prefill) : null));
  const [opened, setOpened] = useState(prefill);
  if (prefill !== null && prefill !== opened) {
    setOpened(prefill);
    setEditing(newRule(prefill));
  }
  const listId = useId();
  const focus = useForwardingFocus(editing !== null, settings);
  const openEditor = (next: EditedRule) => {
    focus.editorOpening(true);
    setEditing(next);
  };

  // The root is told that the filter was taken. The editor it opened came
  // from no control, so closing it sends the focus to "+ New rule".
  useEffect(() => {
    if (!prefill) return;
    focus.editorOpening(false);
    onPrefillConsumed();
  }, [prefill, onPrefillConsumed]);

  const rules = settings.localRules ?? [];
  const target = `${settings.host}:${settings.port}`;

  async function saveEdited(edited: EditedRule) {
    const ok = await saveRules(upsertRule(finishRule(edited)));
    // Closes the editor unless it was changed or replaced while the save ran.
    if (ok) setEditing((cur) => (cur === edited ? null : cur));
  }

  return (
    <div className="forwarding">
      <h1 className="screen-title">Forwarding rules</h1>
      <p className="screen-subtitle">
        Route matching deliveries to different local targets. Rules are tried top-to-bottom; the first match wins,
        otherwise the default “Forward to” ({target}) is used.
      </p>

      <div className="rows-panel rule-list" data-testid="rule-list" ref={focus.ruleList}>
        {rules.length === 0 ? (
          <div className="rows-empty">No rules yet — every delivery goes to {target}.</div>
        ) : (
          rules.map((r, i) => {
            const line = `${ruleSummary(r.matcher ?? {}, endpoints)} → ${r.forwardTo}`;
            const name = r.name || UNTITLED_RULE;
            const titleId = `${listId}-${i}`;
            return (
              <div className="rows-item" key={`${i}:${r.id}`} data-testid="rule-row">
                <Switch on={r.enabled} label={`Enable ${name}`} onToggle={() => void saveRules(toggleRule(i, r.id))} />
                <div className="rows-label">
                  <div className="rows-title" id={titleId}>
                    {name}
                  </div>
                  <div className="rows-desc rule-line" title={line}>
                    {line}
                  </div>
                </div>
                <Button aria-describedby={titleId} onClick={() => openEditor(editRule(r))}>
                  Edit
                </Button>
                <Button
                  aria-describedby={titleId}
                  variant="danger"
                  onClick={() => {
                    focus.deleting(i);
                    void saveRules(deleteRule(i, r.id));
                  }}
                >
                  Delete
                </Button>
              </div>
            );
          })
        )}
      </div>

      {editing === null ? (
        <div>
          <Button ref={focus.newRuleButton} variant="primary" onClick={() => openEditor(newRule(null))}>
            + New rule
          </Button>
        </div>
      ) : (
        <RuleEditor
          edited={editing}
          endpoints={endpoints}
          saving={saving}
          onChange={setEditing}
          onSave={() => void saveEdited(editing)}
          onCancel={() => setEditing(null)}
        />
      )}
    </div>
  );
}

interface RuleEditorProps {
  edited: EditedRule;
  endpoints: readonly EndpointInfo[];
  saving: boolean;
  onChange: (next: EditedRule) => void;
  onSave: () => void;
  onCancel: () => void;
}

function RuleEditor({ edited, endpoints, saving, onChange, onSave, onCancel }: RuleEditorProps) {
  const nameId = useId();
  const targetId = useId();
  const { rule, mode } = edited;
  const setRule = (patch: Partial<EditedRule["rule"]>) => onChange({ ...edited, rule: { ...rule, ...patch } });
  const setMatcher = (matcher: Matcher) => setRule({ matcher });
  const nameInput = useRef<HTMLInputElement>(null);

  // The focus goes to the name whenever the editor opens on a rule.
  useEffect(() => {
    nameInput.current?.focus();
  }, [rule.id]);

  return (
    <section
      className="rule-editor"
      aria-label="Rule editor"
      onKeyDown={(e) => {
        // Escape cancels, as "Cancel" does (an open endpoint menu takes it first).
        if (e.key !== "Escape" || e.defaultPrevented) return;
        e.preventDefault();
        onCancel();
      }}
    >
      <EditorRow label="Name" labelFor={nameId}>
        <TextInput
          ref={nameInput}
          id={nameId}
          className="rule-name"
          value={rule.name}
          placeholder="e.g. Stripe → billing service"
          onChange={(e) => setRule({ name: e.target.value })}
        />
        <span className="push-right">
          <Segmented label="Mode" options={MODES} value={mode} onChange={(m) => onChange({ ...edited, mode: m })} />
        </span>
      </EditorRow>
      {mode === "simple" ? (
        <EditorRow label="Endpoint">
          <EndpointPicker
            label="Endpoint"
            endpoints={endpoints}
            value={rule.matcher.endpoint ?? ""}
            placeholder="pick an endpoint"
            onChange={(id) => setMatcher({ ...rule.matcher, endpoint: id })}
          />
        </EditorRow>
      ) : (
        <MatcherEditor
          value={rule.matcher}
          onChange={setMatcher}
          endpoints={endpoints}
          showSearch
          showSearchIn
          showEndpoint
          endpointPlaceholder="any endpoint"
        />
      )}
      <EditorRow label="Forward to" labelFor={targetId}>
        <TextInput
          id={targetId}
          mono
          className="rule-target"
          value={rule.forwardTo}
          placeholder="host:port"
          onChange={(e) => setRule({ forwardTo: e.target.value })}
        />
      </EditorRow>
      <div className="action-row">
        <Button variant="primary" disabled={saving || rule.forwardTo === ""} onClick={onSave} aria-label="Save rule">
          {saving ? <Spinner label="Saving" /> : "Save rule"}
        </Button>
        <Button onClick={onCancel}>Cancel</Button>
        {mode === "advanced" && !filterActive(rule.matcher) && (
          <span className="editor-hint">⚠ matches every delivery</span>
        )}
      </div>
    </section>
  );
}
