// What the logbook-view benchmark loads into the page: the real view, the
// real merge, and a generator of long, valid logbooks.
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { SessionLogbookView } from "../src/features/logbook-view/session-logbook-view";
import { LogbookMemory } from "../src/features/logbook-view/logbook-memory";
import { jsonEqual } from "../src/logbook/json-equal";
import { mergeSessionView, replayRecords } from "../src/logbook/merge-session-view";
import { applyLogbookRecord } from "../src/logbook/apply-record";
import type { CachedView, LogbookRecord, LogbookState } from "../src/records/logbook-types";
import { checkSessionView } from "../src/records/session-view-shape";
import { ComposerStore } from "../src/stores/composer-store";
import { TooltipProvider } from "../src/ui/button";
import "../src/styles/index.css";

export { applyLogbookRecord, checkSessionView, jsonEqual, mergeSessionView, replayRecords };

const S = "0f5c2a9e-3b1d-4c8e-9a7f-1e2d3c4b5a69";
const binding = { sessionId: S, planetId: "planet-a", leaseEpoch: 3, generation: "gen-3", dockId: "desk-7f3", runtimeDigest: "7c4a8d09ca3762af61e59520943dc26494f8941b7c4a8d09ca3762af61e59520" };
export const session = { id: S, title: "Bench", origin: "/home/u/src/atlas", originPlanetId: "planet-a", ownerId: "planet-a", ownerName: "Studio", epoch: 3, generation: "gen-3", phase: "active", health: "healthy" };

function prose(n: number, seed: number): string {
  const words = ["moon", "planet", "logbook", "replay", "state", "cursor", "binding", "workspace", "review", "merge", "the", "and", "of"];
  let out = "";
  for (let i = 0; out.length < n; i++) out += words[(i * 7 + seed) % words.length] + (i % 12 === 11 ? ".\n" : " ");
  return out;
}

/**
 * Records of whole turns (input, model asking for a file, the file, a final
 * answer with a code block) until `records` records or about `bytes` of text.
 */
export function makeRecords(limit: { records?: number; bytes?: number }, textScale = 1): LogbookRecord[] {
  const records: LogbookRecord[] = [];
  const push = (body: LogbookRecord["body"]) => records.push({ schema: 1, cursor: records.length + 1, binding: { ...binding }, body });
  push({ type: "runtime_activated" });
  let approx = 0;
  for (let turn = 1; ; turn++) {
    if (limit.records !== undefined && records.length + 8 > limit.records) break;
    if (limit.bytes !== undefined && approx >= limit.bytes) break;
    const input = { sessionId: S, leaseEpoch: 3, generation: "gen-3", clientId: "desk-7f3", inputId: `input-${turn}`, text: prose(200 * textScale, turn), mode: "prompt" as const };
    push({ type: "input_accepted", input, turnId: `turn-${turn}` });
    push({ type: "model_started" });
    push({ type: "model_completed", response: { text: prose(400 * textScale, turn + 1), tools: [{ id: `call-${turn}`, name: "read_file", arguments: JSON.stringify({ path: `src/file-${turn}.ts` }) }] } });
    push({ type: "tool_started", callId: `call-${turn}` });
    push({ type: "tool_completed", callId: `call-${turn}`, text: prose(2400 * textScale, turn + 2), failed: false });
    push({ type: "model_started" });
    const answer = `${prose(600 * textScale, turn + 3)}\n\n\`\`\`ts\nexport const turn${turn} = ${turn};\n\`\`\`\n\nSee [the guide](https://example.com/${turn}).`;
    push({ type: "model_completed", response: { text: answer, tools: [] } });
    push({ type: "turn_settled" });
    approx += (200 + 400 + 2400 + 600) * textScale + 900;
  }
  return records;
}

/** A state of `messages` alternating user and assistant messages, for the scroll test. */
export function manyMessages(count: number): LogbookState {
  const records = makeRecords({ records: 1 });
  const state = replayRecords(null, records)!;
  for (let i = 0; i < count; i++) {
    state.messages.push(
      i % 2 === 0
        ? { role: "user", text: `Question ${i}: ${prose(80 + (i % 7) * 30, i)}`, clientId: "desk-7f3", inputId: `q-${i}` }
        : { role: "assistant", text: `Answer ${i}. ${prose(150 + (i % 5) * 90, i)}`, tools: [] },
    );
  }
  return state;
}

const storage = { getItem: () => null, setItem: () => {} };

export interface Mounted {
  root: Root;
  show(view: CachedView): void;
}

/** Mounts the logbook view into `container` and renders `view` synchronously. */
export function mount(container: HTMLElement, view: CachedView): Mounted {
  const root = createRoot(container);
  const store = new ComposerStore(storage);
  const memory = new LogbookMemory();
  const show = (v: CachedView) =>
    flushSync(() =>
      root.render(
        <TooltipProvider>
          <SessionLogbookView
            view={v}
            clientId="desk-7f3"
            locked={false}
            composerStore={store}
            memory={memory}
            openExternal={() => {}}
            renderComposer={(_c, statusLine) => <div className="v1-composer">{statusLine}</div>}
          />
        </TooltipProvider>,
      ),
    );
  show(view);
  return { root, show };
}
