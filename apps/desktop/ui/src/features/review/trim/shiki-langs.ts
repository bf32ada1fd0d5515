// Stands in for "shiki/langs" in the build: the diff library looks grammars
// up there, and shiki's full catalogue would ship every grammar it knows.
// Only the page's nine are offered.
export { syntaxGrammars as bundledLanguages } from "../../../ui/syntax";
