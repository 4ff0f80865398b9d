import { useEffect, useRef } from "react";

/** True when the element that had the focus has gone from the page (the focus fell back to the body). */
const focusLost = () => !document.activeElement || document.activeElement === document.body;

/**
 * Where the keyboard focus goes on the forwarding screen when the control that
 * had it goes away: when the rule editor closes, back to what opened it (or to
 * "+ New rule"); when a rule is deleted, to the rule now in its place (or to
 * "+ New rule"). Nothing moves when the user has put the focus somewhere else.
 */
export function useForwardingFocus(editorOpen: boolean, settings: unknown) {
  const newRuleButton = useRef<HTMLButtonElement>(null);
  const ruleList = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(null);
  const deletedAt = useRef<number | null>(null);
  const wasOpen = useRef(false);

  useEffect(() => {
    const closed = wasOpen.current && !editorOpen;
    wasOpen.current = editorOpen;
    if (!closed || !focusLost()) return;
    const back = opener.current instanceof HTMLElement && opener.current.isConnected ? opener.current : newRuleButton.current;
    back?.focus();
  }, [editorOpen]);

  // A delete shows once the settings read back after it arrive.
  useEffect(() => {
    const at = deletedAt.current;
    deletedAt.current = null;
    if (at === null || !focusLost()) return;
    const switches = ruleList.current?.querySelectorAll<HTMLElement>(".switch") ?? [];
    const next = switches.length > 0 ? switches[Math.min(at, switches.length - 1)] : newRuleButton.current;
    next?.focus();
  }, [settings]);

  return {
    newRuleButton,
    ruleList,
    /** The editor opens from the control that has the focus now (none: it opened by itself). */
    editorOpening(byUser: boolean) {
      opener.current = byUser ? document.activeElement : null;
    },
    /** The rule at this position is being deleted. */
    deleting(index: number) {
      deletedAt.current = index;
    },
  };
}
