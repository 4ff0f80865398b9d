// Saves of the rule list, one after another. Each change is applied to the
// settings that the previous save left (read back from the backend), so two
// quick changes (two switches, a switch during a save) both stay applied.
import type { Backend, DesktopConfig } from "../backend/types";
import type { RuleChange } from "./rules";

export interface RuleSaveQueue {
  /** Queues a change; resolves true once it is saved and read back, false when a call rejected. */
  save(change: RuleChange): Promise<boolean>;
  /** Whether a save is queued or under way. */
  busy(): boolean;
}

export interface RuleSaveOptions {
  backend: Pick<Backend, "SetConfig" | "GetConfig">;
  /** The settings record held now; none yet: the change is not saved. */
  current: () => DesktopConfig | null;
  /** The record read back after a save. */
  onSaved: (settings: DesktopConfig) => void;
  onBusyChange?: (busy: boolean) => void;
}

export function createRuleSaveQueue({ backend, current, onSaved, onBusyChange }: RuleSaveOptions): RuleSaveQueue {
  let tail: Promise<unknown> = Promise.resolve();
  let queued = 0;
  // While saves follow one another: the settings that the last one left.
  let chained: DesktopConfig | null = null;

  async function run(change: RuleChange): Promise<boolean> {
    const from = chained ?? current();
    let ok = false;
    try {
      if (!from) throw new Error("no settings record yet");
      // Every other field goes back as received.
      const next: DesktopConfig = { ...from, localRules: change(from.localRules ?? []) };
      await backend.SetConfig(next);
      chained = next;
      const read = await backend.GetConfig();
      chained = read;
      onSaved(read);
      ok = true;
    } catch {
      // No message on this screen; the list keeps showing what it showed.
    }
    queued -= 1;
    if (queued === 0) {
      chained = null;
      onBusyChange?.(false);
    }
    return ok;
  }

  return {
    save(change) {
      queued += 1;
      if (queued === 1) onBusyChange?.(true);
      const result = tail.then(() => run(change));
      tail = result;
      return result;
    },
    busy: () => queued > 0,
  };
}
