import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { ViewBoundary } from "./error-boundary";

afterEach(cleanup);

function Fails({ when }: { when: boolean }) {
  if (when) throw new Error("rows is not iterable");
  return <p>view</p>;
}

test("a failing view shows its failure in its place, and a new key starts it afresh", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const { rerender } = render(
    <div>
      <p>sidebar</p>
      <ViewBoundary name="session logbook" resetKey="a">
        <Fails when />
      </ViewBoundary>
    </div>,
  );
  expect(screen.getByRole("alert").textContent).toContain("The session logbook could not be shown.");
  expect(screen.getByText("rows is not iterable")).toBeDefined();
  expect(screen.getByText("sidebar")).toBeDefined();

  rerender(
    <div>
      <p>sidebar</p>
      <ViewBoundary name="session logbook" resetKey="b">
        <Fails when={false} />
      </ViewBoundary>
    </div>,
  );
  expect(screen.queryByRole("alert")).toBeNull();
  expect(screen.getByText("view")).toBeDefined();
});
