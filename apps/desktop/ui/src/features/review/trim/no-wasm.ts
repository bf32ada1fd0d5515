// Stands in for shiki's WebAssembly engine and binary in the build: the
// page's policy allows no WebAssembly, and the diff library is set to the
// JavaScript engine, so neither is ever used.
export function createOnigurumaEngine(): never {
  throw new Error("the WebAssembly regular-expression engine is not shipped");
}
export default undefined;
