// @vitest-environment node
import { expect, test } from "vitest";
import { errorText, FALLBACK_ERROR_TEXT } from "./error-text";

const cases: [string, unknown, string][] = [
  ["an error object", new Error("disk full"), "disk full"],
  ["a command error record", { code: "planet_request", message: "planet request failed: x" }, "planet request failed: x"],
  ["the framework's plain text", "Command nope not found", "Command nope not found"],
  ["an object with a text message", { message: "m", other: 1 }, "m"],
  ["an object whose message is not a text", { message: 42 }, FALLBACK_ERROR_TEXT],
  ["null", null, FALLBACK_ERROR_TEXT],
  ["undefined", undefined, FALLBACK_ERROR_TEXT],
  ["a number", 7, FALLBACK_ERROR_TEXT],
  ["an empty text", "", FALLBACK_ERROR_TEXT],
  ["an error without a message", new Error(""), FALLBACK_ERROR_TEXT],
];

test.each(cases)("%s", (_name, failure, text) => {
  expect(errorText(failure)).toBe(text);
});
