// Screenshots kept as test artifacts (under the build tree, never compared
// pixel by pixel) and the accessibility scan of a page.
import { mkdir } from "node:fs/promises";
import path from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { builtPath } from "../support/build-tree.mjs";

/** $VERDANOOK_UI_ARTIFACTS, else ui-artifacts/ in the named build tree. */
export const ARTIFACTS = builtPath("VERDANOOK_UI_ARTIFACTS", "ui-artifacts");

/** Saves a screenshot of the page as <name>.png; returns its path. */
export async function keepScreenshot(page, name) {
  if (ARTIFACTS === undefined) throw new Error("no build tree named for the screenshots: set VERDANOOK_BUILD_DIR or VERDANOOK_UI_ARTIFACTS");
  await mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** Accessibility violations of serious or critical impact, as short texts. */
export async function seriousViolations(page) {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}
