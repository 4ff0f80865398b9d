import { useCallback, useMemo, useRef, useState } from "react";
import type { Backend, DesktopConfig } from "../backend/types";
import { createRuleSaveQueue } from "./ruleSaves";
import type { RuleChange } from "./rules";

export interface SettingsRecord {
  /** The record as last read from the backend; null until the first read. */
  settings: DesktopConfig | null;
  /** Replaces the record with one read from the backend. */
  replace: (settings: DesktopConfig) => void;
  /** Queues a change of the rule list; resolves true once it is saved and read back. */
  saveRules: (change: RuleChange) => Promise<boolean>;
  /** Whether rule saves are queued or under way. */
  savingRules: boolean;
}

/**
 * The settings record and the queue of rule saves that change it, for the
 * component that holds the record. Queued saves start from the newest record
 * (the one the previous save read back), and their results land in the
 * record even when the screen that asked for them has gone meanwhile.
 */
export function useSettingsRecord(
  backend: Pick<Backend, "SetConfig" | "GetConfig">,
  initial: DesktopConfig | null = null,
): SettingsRecord {
  const [settings, setSettings] = useState<DesktopConfig | null>(initial);
  const [savingRules, setSavingRules] = useState(false);
  // The same record for the queue, which reads it outside of rendering.
  const newest = useRef<DesktopConfig | null>(initial);
  const replace = useCallback((cfg: DesktopConfig) => {
    newest.current = cfg;
    setSettings(cfg);
  }, []);
  const queue = useMemo(
    () =>
      createRuleSaveQueue({
        backend,
        current: () => newest.current,
        onSaved: replace,
        onBusyChange: setSavingRules,
      }),
    [backend, replace],
  );
  return { settings, replace, saveRules: queue.save, savingRules };
}
