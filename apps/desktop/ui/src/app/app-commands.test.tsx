import { Profiler } from "react";
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { bodies, cachedView, chain, overviewSession } from "../../test/unit/logbook-fixtures";
import { MemoryStorage } from "../../test/unit/memory-storage";
import { planetOverview } from "../../test/unit/overview-fixtures";
import { giveVirtualListsRoom } from "../../test/unit/virtual-list-size";
import { applyLogbookRecord } from "../logbook/apply-record";
import { COMPOSER_STORAGE_KEY } from "../stores/composer-store";
import { AppOverlays } from "./app-commands";
import { composeApp } from "./compose-app";

giveVirtualListsRoom();
afterEach(cleanup);

const activated = applyLogbookRecord(null, chain([bodies.activated()])[0]!);

function overlays() {
  const parts = composeApp({ invoke: vi.fn(async (): Promise<unknown> => ({})), storage: new MemoryStorage(COMPOSER_STORAGE_KEY) });
  const overview = planetOverview();
  parts.shell.store.setState({ overview, selectedSessionId: overview.sessions[0]!.id, sessionView: cachedView(structuredClone(activated)) });
  const commits = vi.fn();
  render(
    <Profiler id="overlays" onRender={commits}>
      <AppOverlays parts={parts} />
    </Profiler>,
  );
  return { parts, commits };
}

const options = () => screen.queryAllByRole("option").map((o) => o.querySelector(".v1-palette-label")?.textContent);

test("the overlays render again for a change they show, not for one elsewhere in the shell or the composer", () => {
  const { parts, commits } = overlays();
  const calls = commits.mock.calls.length;
  act(() => {
    // The state poll's publications, and changes only other views show.
    parts.shell.store.setState((s) => ({ pollRun: s.pollRun + 1, sessionView: cachedView(structuredClone(activated)) }));
    parts.shell.store.setState({ actionError: "planet request failed: no route", sidebarOpen: false, selectedPlanetId: "planet-b" });
    parts.composer.setDraft(overviewSession().id, "typed text");
  });
  expect(commits).toHaveBeenCalledTimes(calls);

  act(() => parts.shell.setBusy(true));
  expect(commits.mock.calls.length).toBeGreaterThan(calls);
});

test("the open palette follows the shell and the drafts: a held shell lists no sessions, a new session and a new draft are listed once free", () => {
  const { parts } = overlays();
  act(() => parts.palette.setState({ open: true }));
  expect(options()).toContain("Atlas: add tests");

  act(() => parts.shell.setBusy(true));
  expect(options()).not.toContain("Atlas: add tests");

  act(() => {
    parts.shell.setBusy(false);
    parts.shell.store.setState((s) => ({
      overview: { ...s.overview!, sessions: [...s.overview!.sessions, overviewSession({ id: "session-2", title: "Atlas: docs" })] },
    }));
  });
  expect(options()).toEqual(expect.arrayContaining(["Atlas: add tests", "Atlas: docs"]));

  act(() => void parts.composer.openNewSession("/home/u/src/beta"));
  expect(screen.getByText("/home/u/src/beta · Draft")).toBeDefined();
});
