/** The one way any failure becomes a line of text in the view that issued it. */

export const FALLBACK_ERROR_TEXT = "Verdanook could not complete this action.";

function usable(text: unknown): text is string {
  return typeof text === "string" && text.length > 0;
}

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return usable(failure.message) ? failure.message : FALLBACK_ERROR_TEXT;
  if (typeof failure === "string") return usable(failure) ? failure : FALLBACK_ERROR_TEXT;
  if (failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (usable(message)) return message;
  }
  return FALLBACK_ERROR_TEXT;
}
