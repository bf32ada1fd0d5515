// Stands in for the diff library's second highlighter backend in the build:
// the library loads it only when asked for the "highlights" highlighter, and
// the page always highlights with shiki, so its 570 kB never ship.
export class HighlightsHighlighter {
  constructor() {
    throw new Error("the alternative highlighter is not shipped");
  }
}
