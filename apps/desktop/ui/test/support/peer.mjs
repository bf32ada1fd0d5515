// What a failing test says of a program it started (the loopback app, the
// WebDriver) that ended or never answered: how it ended and its last words.

// Enough of the end of a program's output to see why it ended.
export const LAST_WORDS_LIMIT = 4000;

/** The end of `output`, at most `limit` characters, marked when cut. */
export function lastWords(output, limit = LAST_WORDS_LIMIT) {
  const text = output.trimEnd();
  if (text === "") return "(nothing)";
  return text.length > limit ? `[…]${text.slice(text.length - limit)}` : text;
}

/** How a child process ended, from node's (code, signal). */
export function howItEnded(code, signal) {
  return signal ? `ended by ${signal}` : `ended with exit status ${code}`;
}
