// Forwarding rules as the forwarding screen makes, describes and changes them.
import type { EndpointInfo, LocalRule, Matcher } from "../backend/types";
import { first8 } from "./endpoints";
import { copyMatcher, defaultFilter } from "./filter";

export const DEFAULT_FORWARD_TO = "localhost:3000";
export const UNTITLED_RULE = "Untitled rule";

export type EditorMode = "simple" | "advanced";

/** A rule in the editor, with the view mode that is never saved. */
export interface EditedRule {
  rule: LocalRule;
  mode: EditorMode;
}

/**
 * Rule ids: "lr_", the time in milliseconds in base 36, "_", and a counter
 * that goes up with every rule made, so two rules of one millisecond differ.
 */
export function createIdGenerator(now: () => number = Date.now): () => string {
  let counter = 0;
  return () => `lr_${Math.floor(now()).toString(36)}_${counter++}`;
}

/** The page's one id generator; its counter starts when the page loads. */
export const newRuleId = createIdGenerator();

/** A matcher the simple editor can show: no search text, methods or "transformed" condition. */
export function isSimpleMatcher(m: Matcher): boolean {
  return !m.text && (m.methods?.length ?? 0) === 0 && (!m.transformed || m.transformed === "any");
}

/** A new rule, from a filter or from nothing, in the mode that shows all of its matcher. */
export function newRule(filter: Matcher | null, makeId: () => string = newRuleId): EditedRule {
  const matcher = filter ? copyMatcher(filter) : defaultFilter();
  return {
    rule: { id: makeId(), name: "", matcher, forwardTo: DEFAULT_FORWARD_TO, enabled: true },
    mode: filter && !isSimpleMatcher(filter) ? "advanced" : "simple",
  };
}

/** An existing rule opened for editing, as a copy. */
export function editRule(rule: LocalRule): EditedRule {
  const matcher = copyMatcher(rule.matcher ?? {});
  return { rule: { ...rule, matcher }, mode: isSimpleMatcher(matcher) ? "simple" : "advanced" };
}

/** The rule as it is saved: the view mode dropped and an empty name replaced. */
export function finishRule(edited: EditedRule): LocalRule {
  const r = edited.rule;
  return {
    id: r.id,
    name: r.name === "" ? UNTITLED_RULE : r.name,
    matcher: r.matcher,
    forwardTo: r.forwardTo,
    enabled: r.enabled,
  };
}

/**
 * One line that says what a rule's matcher accepts, for example
 * endpoint = payments · POST/PUT · text “invoice”.
 */
export function ruleSummary(m: Matcher, endpoints: readonly EndpointInfo[]): string {
  const parts: string[] = [];
  if (m.endpoint) {
    const ep = endpoints.find((e) => e.id === m.endpoint);
    parts.push(`endpoint = ${ep ? ep.name : first8(m.endpoint)}`);
  }
  if (m.methods && m.methods.length > 0) parts.push(m.methods.join("/"));
  if (m.transformed && m.transformed !== "any") parts.push(`transformed:${m.transformed}`);
  if (m.text) parts.push(`${m.regex ? "regex" : "text"} “${m.text}”`);
  return parts.length > 0 ? parts.join(" · ") : "matches everything";
}

/**
 * A change to the rule list, applied to whatever list the previous save left,
 * so that quick changes in a row build on one another instead of undoing it.
 */
export type RuleChange = (rules: readonly LocalRule[]) => LocalRule[];

/**
 * Where the rule that was clicked is now: at the same position when it is
 * still there, else the first rule with its id; -1 when it is gone.
 */
function locate(rules: readonly LocalRule[], at: number, id: string): number {
  if (rules[at]?.id === id) return at;
  return rules.findIndex((r) => r.id === id);
}

/**
 * Puts an edited rule in place of the one with its id, or at the end. The
 * editor has no control for "enabled", so a rule already in the list keeps the
 * switch it has there: flipping it while the rule is open is not undone by
 * saving the edit.
 */
export function upsertRule(rule: LocalRule): RuleChange {
  return (rules) => {
    const i = rules.findIndex((r) => r.id === rule.id);
    if (i < 0) return [...rules, rule];
    return rules.map((r, j) => (j === i ? { ...rule, enabled: r.enabled } : r));
  };
}

/** Flips "enabled" of the rule clicked at position `at`. */
export function toggleRule(at: number, id: string): RuleChange {
  return (rules) => {
    const i = locate(rules, at, id);
    return rules.map((r, j) => (j === i ? { ...r, enabled: !r.enabled } : r));
  };
}

/** Removes the rule clicked at position `at`. */
export function deleteRule(at: number, id: string): RuleChange {
  return (rules) => {
    const i = locate(rules, at, id);
    return rules.filter((_, j) => j !== i);
  };
}
