/** Clipboard text writing through the web view; a refused or missing clipboard rejects. */
export function writeClipboard(text: string): Promise<void> {
  try {
    return navigator.clipboard.writeText(text);
  } catch (error) {
    return Promise.reject(error);
  }
}
