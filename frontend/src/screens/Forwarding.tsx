// PLACEHOLDER: the forwarding rules screen (rule list, rule editor) is built
// on top of this frame; replace this body and keep ForwardingProps.
import { useEffect } from "react";
import type { ForwardingProps } from "./props";

export function Forwarding({ settings, prefill, onPrefillConsumed }: ForwardingProps) {
  useEffect(() => {
    if (prefill) onPrefillConsumed();
  }, [prefill, onPrefillConsumed]);
  return (
    <div className="screen" data-placeholder="forwarding">
      <h1 className="screen-title">Forwarding rules</h1>
      <p className="placeholder-note">{(settings.localRules ?? []).length} rules.</p>
    </div>
  );
}
