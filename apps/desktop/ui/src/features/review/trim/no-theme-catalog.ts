// Stands in for the diff library's catalogues of bundled themes in the
// build: it asks them only for a theme that was not registered, and the
// page registers its one theme, "verdanook".
export const themes = {
  getTheme: (): undefined => undefined,
};
