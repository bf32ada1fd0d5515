/**
 * The module boundaries of the web UI, checked by `scripts/test`.
 * Type-only imports count: a boundary is about what a module knows.
 */
module.exports = {
  forbidden: [
    {
      name: "no-cycles",
      comment: "Modules depend in one direction only.",
      severity: "error",
      from: {},
      to: { circular: true },
    },
    {
      name: "features-stay-apart",
      comment: "A feature never imports another feature; the composition root joins them.",
      severity: "error",
      from: { path: "^src/features/([^/]+)/" },
      to: { path: "^src/features/", pathNot: "^src/features/$1/" },
    },
    {
      name: "api-not-logbook",
      comment: "The planet requests know the shared records, not the logbook.",
      severity: "error",
      from: { path: "^src/api/" },
      to: { path: "^src/logbook/" },
    },
    {
      name: "logbook-not-api",
      comment: "The logbook knows the shared records, not the planet requests.",
      severity: "error",
      from: { path: "^src/logbook/" },
      to: { path: "^src/api/" },
    },
    {
      name: "records-stand-alone",
      comment: "The shared records import nothing else of the UI.",
      severity: "error",
      from: { path: "^src/records/" },
      to: { path: "^src/", pathNot: "^src/records/" },
    },
    {
      name: "transport-only-in-the-root",
      comment:
        "Only the composition root imports the transport module; everything else reaches the backend through what it is handed.",
      severity: "error",
      from: { pathNot: "^src/(app/|ipc\\.test\\.ts$)" },
      to: { path: "^src/ipc\\.ts$" },
    },
    {
      name: "root-imported-by-entry-only",
      comment: "Nothing below the entry depends on how the app is composed.",
      severity: "error",
      from: { path: "^src/", pathNot: "^src/(main\\.tsx$|app/)" },
      to: { path: "^src/app/" },
    },
    {
      name: "shared-modules-below-features",
      comment: "Records, api, logbook, selectors and stores serve the features and never import them.",
      severity: "error",
      from: { path: "^src/(records|api|logbook|selectors|stores)/" },
      to: { path: "^src/(features|app)/" },
    },
    {
      name: "shared-controls-stand-alone",
      comment: "The shared controls serve every view and know none of the interface's data or features.",
      severity: "error",
      from: { path: "^src/ui/" },
      to: { path: "^src/", pathNot: "^src/ui/" },
    },
    {
      name: "selectors-without-a-framework",
      comment: "Selectors are plain functions over state.",
      severity: "error",
      from: { path: "^src/selectors/", pathNot: "\\.test\\.tsx?$" },
      to: { pathNot: "^src/" },
    },
    {
      name: "resolvable",
      comment: "Every import resolves to a file or an installed package.",
      severity: "error",
      from: {},
      // A Vite worker import ("…?worker") names a module that the bundler builds as a worker.
      to: { couldNotResolve: true, pathNot: "\\?worker$" },
    },
  ],
  options: {
    doNotFollow: { path: "node_modules" },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: "tsconfig.json" },
    // Packages that name their entry points in "exports" (shiki) resolve as the bundler resolves them.
    enhancedResolveOptions: {
      extensions: [".ts", ".tsx", ".mjs", ".js"],
      exportsFields: ["exports"],
      conditionNames: ["import", "module", "default"],
    },
  },
};
