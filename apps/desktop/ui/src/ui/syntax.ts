/**
 * The interface's syntax highlighting set: the one theme, "verdanook"
 * (shiki's CSS-variables theme, so every colour comes from the stylesheet's
 * `--verdanook-code-*` tokens), and the nine grammars shipped with the page.
 * Shared by the logbook's code blocks and the review's diffs.
 */
import { createCssVariablesTheme, type LanguageInput } from "shiki/core";

export const verdanookTheme = createCssVariablesTheme({
  name: "verdanook",
  variablePrefix: "--verdanook-code-",
  fontStyle: false,
});

// One import specifier per grammar, so each is bundled and fetched once.
export const syntaxGrammars: Readonly<Record<string, () => Promise<{ default: LanguageInput }>>> = {
  typescript: () => import("shiki/langs/typescript.mjs"),
  tsx: () => import("shiki/langs/tsx.mjs"),
  javascript: () => import("shiki/langs/javascript.mjs"),
  json: () => import("shiki/langs/json.mjs"),
  bash: () => import("shiki/langs/bash.mjs"),
  python: () => import("shiki/langs/python.mjs"),
  rust: () => import("shiki/langs/rust.mjs"),
  css: () => import("shiki/langs/css.mjs"),
  html: () => import("shiki/langs/html.mjs"),
};
