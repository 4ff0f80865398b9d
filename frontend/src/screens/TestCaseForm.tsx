import { useId, useState } from "react";
import { useOptionalBackend } from "../backend/context";
import { Button, TextInput } from "../components";
import { parsePointers, pointersProblem, saveTestCases } from "../model/exports";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * "Save as test case" for one delivery or several: what the answer must be
 * beyond its status, then a folder from the platform's dialog, or a download
 * where the window has none. `onDone` gets what to tell the user.
 */
export function TestCaseForm({
  ids,
  reveal,
  onDone,
}: {
  ids: string[];
  /** Secret headers go into the files whole (revealed in the view) or masked. */
  reveal: boolean;
  onDone: (text: string, bad: boolean) => void;
}) {
  const backend = useOptionalBackend();
  const fieldsId = useId();
  const hintId = useId();
  const [withBody, setWithBody] = useState(false);
  const [fields, setFields] = useState("");
  const [busy, setBusy] = useState(false);
  if (!backend) return null;
  const problem = pointersProblem(fields);
  const several = ids.length > 1;
  const save = () => {
    setBusy(true);
    saveTestCases(backend, ids, withBody, parsePointers(fields), reveal)
      .then(
        (text) => text && onDone(text, false),
        (e) => onDone(errorText(e), true),
      )
      .finally(() => setBusy(false));
  };
  return (
    <div className="test-case-form" role="group" aria-label={several ? "Save as test cases" : "Save as test case"}>
      <label className="test-case-check">
        <input type="checkbox" checked={withBody} onChange={(e) => setWithBody(e.target.checked)} />
        Expect the whole body
      </label>
      <label htmlFor={fieldsId}>JSON fields</label>
      <TextInput
        id={fieldsId}
        mono
        value={fields}
        placeholder="/status /data/id"
        invalid={problem !== ""}
        aria-describedby={hintId}
        onChange={(e) => setFields(e.target.value)}
      />
      <span id={hintId} className={problem ? "detail-note is-bad" : "detail-note"}>
        {problem || "JSON Pointers into the answer whose values must stay the same"}
      </span>
      <Button
        variant="primary"
        disabled={busy || problem !== "" || ids.length === 0}
        title="Into a folder you pick; downloaded where the window has no folder dialog"
        onClick={save}
      >
        {several ? `Save ${ids.length} test cases…` : "Save test case…"}
      </Button>
      {!reveal && (
        <span className="test-case-note">Secret headers are saved masked; reveal them to keep them whole.</span>
      )}
    </div>
  );
}
