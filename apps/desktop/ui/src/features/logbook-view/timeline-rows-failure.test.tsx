import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { logbookRows } from "./logbook-rows";
import { TimelineRowView } from "./timeline-rows";

// A Markdown renderer that fails on the text it is given.
vi.mock("hast-util-to-jsx-runtime", () => ({
  toJsxRuntime: () => {
    throw new Error("unreadable text");
  },
}));

afterEach(cleanup);

test("a message whose text cannot be rendered fails alone; its tool activity stays", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const rows = logbookRows([{ role: "assistant", text: "**x**", tools: [{ id: "c1", name: "bash", arguments: "{}" }] }]);
  const services = { openExternal: () => {}, copyText: async () => {}, isOpen: () => false, setOpen: () => {} };
  const { container } = render(<TimelineRowView row={rows[0]!} services={services} />);
  expect(screen.getByRole("alert").textContent).toContain("The message could not be shown.");
  expect(container.querySelector("summary")?.textContent).toBe("Run");
});
