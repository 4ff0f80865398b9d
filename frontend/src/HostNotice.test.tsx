import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { HostNotice, hostNotice } from "./HostNotice";

afterEach(cleanup);

const notice = { text: "No runtime.", linkText: "Get it", url: "https://example.com/get" };

describe("the shell's notice", () => {
  it.each([
    [{}, null],
    [{ quillfen: {} }, null],
    [{ quillfen: { notice } }, notice],
    [{ quillfen: { notice: { ...notice, url: "javascript:alert(1)" } } }, null],
    [{ quillfen: { notice: { ...notice, text: 7 } } }, null],
  ])("is read from the host only when well formed: %j", (host, expected) => {
    expect(hostNotice(host)).toEqual(expected);
  });

  it("is one line whose link opens in the browser, not in the page", () => {
    render(<HostNotice notice={notice} />);
    const line = screen.getByRole("note");
    expect(line.textContent).toBe("No runtime. Get it");
    const link = screen.getByRole("link", { name: "Get it" });
    expect(link.getAttribute("href")).toBe("https://example.com/get");
    expect(link.getAttribute("target")).toBe("_blank");
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
  });
});
