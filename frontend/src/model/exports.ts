// Taking history entries out of the page: HAR files through the platform's
// save dialog, and test case files for `quillfen-daemon replay` into a folder
// picked in the platform's dialog; the browser's download where the window
// has no such dialogs.
import type { Backend, Matcher } from "../backend/types";

/** "/ok /data/id" or "/ok, /data/id" → ["/ok", "/data/id"]. */
export function parsePointers(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

/** What is wrong with a list of JSON Pointers as typed; "" when each starts with "/". */
export function pointersProblem(text: string): string {
  const bad = parsePointers(text).find((p) => !p.startsWith("/"));
  return bad === undefined ? "" : `“${bad}” is not a JSON Pointer: it starts with “/”, as in /data/id`;
}

/** Hands `text` to the browser as a file download named `name`. */
export function download(name: string, text: string, type = "application/json"): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

/** "quillfen-2025-03-14T09-26-53.har" */
export function harFileName(now: Date): string {
  return `quillfen-${now.toISOString().slice(0, 19).replace(/:/g, "-")}.har`;
}

/**
 * Exports the entries `ids` (or, with none, those that pass `filter`) as HAR,
 * secret headers masked unless `reveal`: saved where the user picks in the
 * platform's dialog, else downloaded. Resolves with what to tell the user;
 * "" when the user cancelled.
 */
export async function exportHar(
  backend: Backend,
  filter: Matcher,
  ids: string[],
  name: string,
  reveal: boolean,
  save: (name: string, text: string) => void = download,
): Promise<string> {
  const har = await backend.ExportHar(filter, ids, reveal);
  let path: string;
  try {
    path = await backend.SaveFileAs(name, har);
  } catch {
    save(name, har);
    return `Downloaded ${name}`;
  }
  return path ? `Saved to ${path}` : "";
}

/**
 * Saves the entries `ids` as test cases, secret headers masked unless
 * `reveal`. Every case is made first, so an
 * entry that cannot be one is reported before any dialog opens; then they go
 * into a folder the user picks in the platform's dialog, one file each, or,
 * in a window without one (the browser page), into one downloaded file.
 * Resolves with what to tell the user; "" when the user cancelled.
 */
export async function saveTestCases(
  backend: Backend,
  ids: string[],
  withBody: boolean,
  fields: string[],
  reveal: boolean,
  save: (name: string, text: string) => void = download,
): Promise<string> {
  const file = await backend.TestCaseFile(ids, withBody, fields, reveal);
  let folder: string;
  try {
    folder = await backend.ChooseFolder();
  } catch {
    save(file.name, file.text);
    return `Downloaded ${file.name}`;
  }
  if (!folder) return "";
  const paths = await backend.SaveTestCases(ids, folder, withBody, fields, reveal);
  return paths.length === 1 ? `Saved test case to ${paths[0]}` : `Saved ${paths.length} test cases to ${folder}`;
}
