// Big and deeply nested data for the fake planet's logbooks, shared by the
// browser tests and the benchmarks: the assistant texts that once froze the
// page, and long logbooks. Each text opens with a line of Markdown whose
// bold word names it, so a test can find what is shown of it.
import { randomUUID } from "node:crypto";

function paragraphs(bytes) {
  const line = "A paragraph of *prose* about the moon, with `code` and [a link](https://example.com/guide).\n\n";
  return line.repeat(Math.ceil(bytes / line.length));
}

/** name → [bold word, text]. */
export const BIG_MARKDOWN = {
  "5 MB record": ["megabytes", `Five **megabytes** of Markdown.\n\n${paragraphs(5 * 1024 * 1024)}`],
  "10,000 nested list levels": ["lists", `Nested **lists** follow.\n\n${"- ".repeat(10_000)}deepest item\n`],
  "5,000 nested quote-list pairs": ["pairs", `Nested **pairs** follow.\n\n${"> - ".repeat(5_000)}deepest pair\n`],
  "10,000 nested quotes": ["quotes", `Nested **quotes** follow.\n\n${">".repeat(10_000)} deepest quote\n`],
};

function binding(logbook) {
  const { sessionId, leaseEpoch, generation, dockId } = logbook.binding;
  return { sessionId, leaseEpoch, generation, clientId: dockId };
}

/** One whole turn whose model answers with `text` (no tools). */
export function addAnsweredTurn(logbook, text, question = "Show me") {
  logbook.scriptedAnswers.push(text);
  logbook.accept({ ...binding(logbook), inputId: randomUUID(), text: question, mode: "prompt" });
  logbook.settle();
}

/** Whole ordinary turns (input, tool call, result, answer: eight records each) until the logbook has `records` records. */
export function growLogbook(logbook, records, label = "Turn") {
  for (let i = 0; logbook.cursor + 8 <= records; i++) {
    logbook.accept({ ...binding(logbook), inputId: randomUUID(), text: `${label} ${i}`, mode: "prompt" });
    logbook.settle();
  }
  return logbook.cursor;
}
