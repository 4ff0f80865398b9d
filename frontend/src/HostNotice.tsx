import type { BridgeHost } from "./backend/native";

/** One line the shell asks the page to show, with a link to open in the browser. */
export interface Notice {
  text: string;
  linkText: string;
  url: string;
}

/** The shell's notice (window.quillfen.notice), when it gave a well-formed one with a web link. */
export function hostNotice(host: BridgeHost & { quillfen?: { notice?: unknown } }): Notice | null {
  const n = host.quillfen?.notice as Partial<Notice> | undefined;
  if (!n || typeof n.text !== "string" || typeof n.linkText !== "string" || typeof n.url !== "string") return null;
  if (!/^https:\/\//.test(n.url)) return null;
  return { text: n.text, linkText: n.linkText, url: n.url };
}

/** The notice as one line along the top of the window. */
export function HostNotice({ notice }: { notice: Notice }) {
  return (
    <p className="host-notice" role="note">
      {notice.text}{" "}
      <a href={notice.url} target="_blank" rel="noopener noreferrer">
        {notice.linkText}
      </a>
    </p>
  );
}
