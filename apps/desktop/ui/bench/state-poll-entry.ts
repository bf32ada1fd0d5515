// What the state-poll benchmark loads into the page: the real modules.
export { applyLogbookRecord } from "../src/logbook/apply-record";
export { canonicalJson } from "../src/logbook/canonical-json";
export { jsonEqual } from "../src/logbook/json-equal";
export { mergeSessionView, replayRecords } from "../src/logbook/merge-session-view";
export { checkSessionView } from "../src/records/session-view-shape";
