// The build tree whose programs the tests run, named by whoever runs them:
// CTest's cases, ./test and scripts/test set VERDANOOK_BUILD_DIR to their own
// tree, and one program may be named by a variable of its own instead. There
// is no default below the checkout: a tree configured elsewhere would then
// run another tree's programs, or none.
import { existsSync } from "node:fs";
import path from "node:path";

/** `relative` in the build tree, or $`variable` when set; undefined while neither is named. */
export function builtPath(variable, relative) {
  const own = process.env[variable];
  if (own) return own;
  const tree = process.env.VERDANOOK_BUILD_DIR;
  return tree ? path.join(tree, relative) : undefined;
}

/** Why the program at `file` (from builtPath) cannot be run, or undefined when it can. */
export function unbuilt(file, variable) {
  if (file === undefined) return `no build tree named: set VERDANOOK_BUILD_DIR to one (scripts/test does), or ${variable}`;
  if (!existsSync(file)) return `${file} is missing: build it in that tree`;
  return undefined;
}
