import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, onTestFinished, test, vi } from "vitest";
import { deferred } from "../../../test/unit/deferred";
import { giveVirtualListsRoom } from "../../../test/unit/virtual-list-size";
import type { ReviewChange, ReviewPlan } from "../../records/planet-records";
import { ReviewView, type ReviewRequests } from "./review-view";

// The diff viewer needs workers and layout (browser tests cover it); here it
// shows the two texts it was given.
vi.mock("./review-diff", () => ({
  prepareDiffWorkers: () => undefined,
  default: ({ before, after }: { before: string; after: string }) => (
    <section aria-label="Current origin compared with proposed result">
      <pre data-testid="before">{before}</pre>
      <pre data-testid="after">{after}</pre>
    </section>
  ),
}));

afterEach(cleanup);
// The change list draws only the rows in view: give it a view.
giveVirtualListsRoom();

const textConflict: ReviewChange = {
  path: "src/app.ts",
  kind: "conflict",
  conflictKind: "text",
  originText: "a\norigin\n",
  sessionText: "a\nsession\n",
  mergedText: "a\n<<<<<<< Current origin\norigin\n=======\nsession\n>>>>>>> Session workspace\n",
};

const fixture = (patch: Partial<ReviewPlan> = {}): ReviewPlan => ({
  id: "rev-1",
  origin: "/home/u/src/atlas",
  ready: false,
  changes: [
    { path: "README.md", kind: "modified", originText: "# Atlas\n", sessionText: "# Atlas\n\nTested.\n", mergedText: "# Atlas\n\nTested.\n" },
    { path: "src/new.ts", kind: "added", sessionText: "export const x = 1;\n", mergedText: "export const x = 1;\n" },
    textConflict,
    { path: "logo.png", kind: "conflict", conflictKind: "binary" },
  ],
  ...patch,
});

function show(plan = fixture(), requests: Partial<ReviewRequests> = {}) {
  const calls = {
    resolveChange: vi.fn(requests.resolveChange ?? (async () => plan)),
    applyReview: vi.fn(requests.applyReview ?? (async () => ({ backup: "/home/u/src/.verdanook-backup-1" }))),
  };
  const onClose = vi.fn();
  const onApplied = vi.fn();
  render(<ReviewView sessionId="s-1" plan={plan} requests={calls} onClose={onClose} onApplied={onApplied} />);
  return { ...calls, onClose, onApplied };
}

const select = (path: string) => fireEvent.click(within(screen.getByRole("navigation", { name: "Changed files" })).getByText(path));
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const settle = () => act(async () => {});

test("the layout: header, list with kinds, the first change selected with its diff, footer", async () => {
  show();
  const region = screen.getByRole("region", { name: "Review workspace changes" });
  expect(within(region).getByText("Return only workspace files")).toBeTruthy();
  expect(screen.getByRole("heading", { name: "Review changes" })).toBeTruthy();
  expect(screen.getByText("/home/u/src/atlas")).toBeTruthy();
  const items = within(screen.getByRole("navigation", { name: "Changed files" })).getAllByRole("button");
  expect(items.map((b) => b.textContent)).toEqual(["README.mdmodified", "src/new.tsadded", "src/app.tsconflict", "logo.pngconflict"]);
  expect(items[0]!.getAttribute("aria-current")).toBe("true");
  expect(screen.getByRole("heading", { name: "README.md" })).toBeTruthy();
  expect((await screen.findByTestId("after")).textContent).toBe("# Atlas\n\nTested.\n");
  expect(button("Next conflict · 2")).toBeTruthy();
  expect(screen.getByText("Choices bind the exact trees you reviewed. The previous origin is retained as a backup.")).toBeTruthy();
  expect((button("Apply workspace") as HTMLButtonElement).disabled).toBe(true);
});

test("an added file diffs from an empty text; a binary conflict has no diff and offers only the two whole-path choices", async () => {
  show();
  select("src/new.ts");
  expect((await screen.findByTestId("before")).textContent).toBe("");
  select("logo.png");
  expect(screen.getByText("Origin and session changed this path differently.")).toBeTruthy();
  expect(screen.queryByRole("region", { name: "Current origin compared with proposed result" })).toBeNull();
  expect(screen.getByText("This path requires a whole-path choice.")).toBeTruthy();
  expect(screen.queryByRole("button", { name: "Use edited result" })).toBeNull();
  expect(screen.queryByRole("textbox")).toBeNull();
  expect(button("Keep origin")).toBeTruthy();
  expect(button("Use session")).toBeTruthy();
});

test.each(["binary", "symlink", "deletion", "file_directory"])("a %s conflict offers only Keep origin and Use session", (conflictKind) => {
  show(fixture({ changes: [{ path: "x", kind: "conflict", conflictKind, originText: "o" }] }));
  const panel = screen.getByRole("heading", { name: "x" }).closest(".v1-review-file-panel") as HTMLElement;
  expect(within(panel).getAllByRole("button").map((b) => b.textContent)).toEqual(["Next conflict · 1", "Keep origin", "Use session"]);
});

test("Next conflict cycles through open conflicts only and wraps", () => {
  show(fixture({ changes: [...fixture().changes, { ...textConflict, path: "z.ts", resolution: "origin" }] }));
  fireEvent.click(button(/Next conflict/));
  expect(screen.getByRole("heading", { name: "src/app.ts" })).toBeTruthy();
  fireEvent.click(button(/Next conflict/));
  expect(screen.getByRole("heading", { name: "logo.png" })).toBeTruthy();
  fireEvent.click(button(/Next conflict/));
  expect(screen.getByRole("heading", { name: "src/app.ts" })).toBeTruthy();
});

test("a review of 20,000 files draws only the rows in view; Next conflict reaches a conflict far down the list and wraps", () => {
  const changes: ReviewChange[] = Array.from({ length: 20_000 }, (_, i) =>
    i % 5000 === 4999 ? { ...textConflict, path: `f${i}.ts` } : { path: `f${i}.ts`, kind: "added", sessionText: `${i}\n`, mergedText: `${i}\n` },
  );
  // jsdom lays nothing out: rows measured at no height would all fit.
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get: () => 30 });
  onTestFinished(() => void delete (HTMLElement.prototype as unknown as Record<string, unknown>).offsetHeight);
  show(fixture({ changes }));
  const list = screen.getByRole("navigation", { name: "Changed files" });
  const drawn = within(list).getAllByRole("button").length;
  expect(drawn).toBeGreaterThan(0);
  expect(drawn).toBeLessThan(100);
  for (const path of ["f4999.ts", "f9999.ts", "f14999.ts", "f19999.ts", "f4999.ts"]) {
    fireEvent.click(button("Next conflict · 4"));
    expect(screen.getByRole("heading", { name: path })).toBeTruthy();
  }
});

describe("a text conflict", () => {
  test("shows both sides and the merged text; an edit blocks apply until Use edited result succeeds, which sends it", async () => {
    const resolved = fixture({
      ready: true,
      changes: [fixture().changes[0]!, { ...textConflict, resolution: "merged", mergedText: "a\nboth\n" }, { path: "logo.png", kind: "conflict", conflictKind: "binary", resolution: "origin" }],
    });
    const { resolveChange } = show(fixture({ ready: true }), { resolveChange: async () => resolved });
    select("src/app.ts");
    expect(screen.getByRole("heading", { name: "Current origin" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Session workspace" })).toBeTruthy();
    const merged = screen.getByRole("textbox", { name: "Merged result" }) as HTMLTextAreaElement;
    expect(merged.value).toBe(textConflict.mergedText);
    expect((button("Apply workspace") as HTMLButtonElement).disabled).toBe(false);

    fireEvent.change(merged, { target: { value: "a\nboth\n" } });
    expect((button("Resolve edited results first") as HTMLButtonElement).disabled).toBe(true);
    expect((await screen.findByTestId("after")).textContent).toBe("a\nboth\n");

    fireEvent.click(button("Use edited result"));
    await settle();
    expect(resolveChange).toHaveBeenCalledWith("s-1", "rev-1", "src/app.ts", "merged", "a\nboth\n");
    expect((screen.getByRole("textbox", { name: "Merged result" }) as HTMLTextAreaElement).value).toBe("a\nboth\n");
    expect((button("Apply workspace") as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByRole("button", { name: /Next conflict/ })).toBeNull();
    const items = within(screen.getByRole("navigation", { name: "Changed files" })).getAllByRole("button");
    expect(items[1]!.textContent).toBe("src/app.tsResolved");
  });

  test("Keep origin and Use session send no text; while one runs every choice is disabled and a second press sends nothing", async () => {
    const pending = deferred<ReviewPlan>();
    const { resolveChange } = show(fixture(), { resolveChange: () => pending.promise });
    select("src/app.ts");
    fireEvent.click(button("Keep origin"));
    expect(resolveChange).toHaveBeenCalledWith("s-1", "rev-1", "src/app.ts", "origin", undefined);
    for (const name of ["Keep origin", "Use session", "Use edited result", "Close review"]) {
      expect((button(name) as HTMLButtonElement).disabled, name).toBe(true);
    }
    expect((screen.getByRole("textbox", { name: "Merged result" }) as HTMLTextAreaElement).disabled).toBe(true);
    expect(button("Working…")).toBeTruthy();
    fireEvent.click(button("Use session"));
    expect(resolveChange).toHaveBeenCalledTimes(1);
    await act(async () => pending.resolve(fixture()));
    fireEvent.click(button("Use session"));
    expect(resolveChange).toHaveBeenLastCalledWith("s-1", "rev-1", "src/app.ts", "session", undefined);
  });

  test("a failed resolve shows its text and keeps the edit", async () => {
    show(fixture(), {
      resolveChange: async () => {
        throw { code: "planet_request", message: "planet request failed: This conflict requires a whole-path choice" };
      },
    });
    select("src/app.ts");
    fireEvent.change(screen.getByRole("textbox", { name: "Merged result" }), { target: { value: "mine\n" } });
    fireEvent.click(button("Use edited result"));
    expect((await screen.findByRole("alert")).textContent).toBe("planet request failed: This conflict requires a whole-path choice");
    expect((screen.getByRole("textbox", { name: "Merged result" }) as HTMLTextAreaElement).value).toBe("mine\n");
    expect(button("Resolve edited results first")).toBeTruthy();
  });
});

test("an edit equal to an already merged result does not block apply", () => {
  show(fixture({ ready: true, changes: [{ ...textConflict, resolution: "merged", mergedText: "m\n" }] }));
  fireEvent.change(screen.getByRole("textbox", { name: "Merged result" }), { target: { value: "x\n" } });
  expect(button("Resolve edited results first")).toBeTruthy();
  fireEvent.change(screen.getByRole("textbox", { name: "Merged result" }), { target: { value: "m\n" } });
  expect((button("Apply workspace") as HTMLButtonElement).disabled).toBe(false);
});

describe("apply", () => {
  test("shows Working…, then only the backup, and calls back; closing then says it was applied", async () => {
    const pending = deferred<{ backup: string }>();
    const { applyReview, onApplied, onClose } = show(fixture({ ready: true }), { applyReview: () => pending.promise });
    fireEvent.click(button("Apply workspace"));
    expect(applyReview).toHaveBeenCalledWith("s-1", "rev-1");
    expect((button("Working…") as HTMLButtonElement).disabled).toBe(true);
    expect((button("Close review") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => pending.resolve({ backup: "/home/u/src/.verdanook-backup-0193" }));
    expect(onApplied).toHaveBeenCalledTimes(1);
    const status = screen.getByRole("status");
    expect(status.textContent).toBe("Workspace applied.The previous directory is retained at:/home/u/src/.verdanook-backup-0193");
    expect(screen.queryByRole("navigation", { name: "Changed files" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Apply workspace" })).toBeNull();
    fireEvent.click(button("Close review"));
    expect(onClose).toHaveBeenCalledWith(true);
  });

  test("a failure shows its text and keeps the plan", async () => {
    const { onApplied } = show(fixture({ ready: true }), {
      applyReview: async () => {
        throw { code: "planet_request", message: "planet request failed: Origin changed. Close review and review the new trees." };
      },
    });
    fireEvent.click(button("Apply workspace"));
    expect((await screen.findByRole("alert")).textContent).toBe("planet request failed: Origin changed. Close review and review the new trees.");
    expect(onApplied).not.toHaveBeenCalled();
    expect(screen.getByRole("navigation", { name: "Changed files" })).toBeTruthy();
    expect((button("Apply workspace") as HTMLButtonElement).disabled).toBe(false);
  });

  test("a plan opened with a receipt shows the backup at once", () => {
    const { onClose } = show(fixture({ ready: true, receipt: { backup: "/b/.verdanook-backup-9" } }));
    expect(screen.getByRole("status").textContent).toContain("/b/.verdanook-backup-9");
    fireEvent.click(button("Close review"));
    expect(onClose).toHaveBeenCalledWith(true);
  });
});

test("without changes the panel says so; an unapplied close says it was not applied", () => {
  const { onClose } = show(fixture({ ready: true, changes: [] }));
  expect(screen.getByText("No workspace changes.")).toBeTruthy();
  fireEvent.click(button("Close review"));
  expect(onClose).toHaveBeenCalledWith(false);
});

test("the selected path survives a new plan; when the plan drops it the panel shows no change until another is chosen", async () => {
  const next = fixture({ changes: fixture().changes.filter((c) => c.path !== "src/app.ts") });
  show(fixture(), { resolveChange: async () => next });
  select("src/app.ts");
  fireEvent.click(button("Use session"));
  await settle();
  expect(screen.getByText("No workspace changes.")).toBeTruthy();
  select("README.md");
  expect(screen.getByRole("heading", { name: "README.md" })).toBeTruthy();
});
