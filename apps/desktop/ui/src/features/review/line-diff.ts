/**
 * The review's line diff: the runs of common, removed and added lines that
 * turn the origin text into the proposed one, in text order.
 *
 * A line is its text with its line break ("\n" or "\r\n"; the last line may
 * have none), and lines are compared as numbers: each distinct line gets an
 * id first.
 *
 * Two searches, so that the cost stays near the texts' length:
 * - Exact: the greedy forward shortest-edit search (Myers) with the choices
 *   of the `diff` package's line diff, so an ordinary review shows the very
 *   hunks that package found. Its cost grows with the square of the changed
 *   lines, so it runs within a budget of steps.
 * - Anchored, past that budget: the lines found exactly once in each text,
 *   in their longest common order (as patience diff), are kept as they are;
 *   the exact search runs in each gap between them, with a budget per gap
 *   and one for all gaps together; a gap past either is shown as removed
 *   lines then added lines, around the lines its ends share.
 * So a long text with thousands of scattered changes costs about its
 * length, and no input costs more than its length and the budgets.
 */

/** Steps (diagonals tried plus lines matched) of the exact search over the whole texts. */
export const EXACT_SEARCH_STEPS = 1 << 18;
/** Steps of the exact search in one gap between anchors. */
export const GAP_SEARCH_STEPS = 1 << 18;
/** Steps of the exact search in all gaps together. */
export const ANCHORED_SEARCH_STEPS = 1 << 22;

export interface SearchBudgets {
  exact: number;
  gap: number;
  anchored: number;
}

const BUDGETS: SearchBudgets = { exact: EXACT_SEARCH_STEPS, gap: GAP_SEARCH_STEPS, anchored: ANCHORED_SEARCH_STEPS };

export type RunKind = "common" | "removed" | "added";

export interface LineRun {
  kind: RunKind;
  count: number;
}

export interface LineDiff {
  /** The origin's lines, each with its line break. */
  before: string[];
  /** The proposed text's lines, each with its line break. */
  after: string[];
  /** Adjacent runs differ in kind; none is empty. */
  runs: LineRun[];
}

/** A text's lines, each with its line break; an empty text has none. */
export function splitLines(text: string): string[] {
  const lines: string[] = [];
  let start = 0;
  while (start < text.length) {
    const at = text.indexOf("\n", start);
    const end = at < 0 ? text.length : at + 1;
    lines.push(text.slice(start, end));
    start = end;
  }
  return lines;
}

function idsOf(lines: readonly string[], ids: Map<string, number>): Int32Array {
  const out = new Int32Array(lines.length);
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    let id = ids.get(line);
    if (id === undefined) {
      id = ids.size;
      ids.set(line, id);
    }
    out[i] = id;
  }
  return out;
}

class Runs {
  readonly list: LineRun[] = [];

  add(kind: RunKind, count: number): void {
    if (count === 0) return;
    const last = this.list[this.list.length - 1];
    if (last?.kind === kind) last.count += count;
    else this.list.push({ kind, count });
  }
}

/** One stretch of both texts: old lines [aFrom, aFrom + n), new lines [bFrom, bFrom + m). */
interface Stretch {
  a: Int32Array;
  aFrom: number;
  n: number;
  b: Int32Array;
  bFrom: number;
  m: number;
}

const REMOVE = 0;
const ADD = 1;
// A diagonal without a path (the search's "undefined").
const NO_PATH = -2;

/** The search's working memory, kept from one stretch to the next (many gaps are short). */
class Scratch {
  reach = new Int32Array(64);
  madeIn = new Int32Array(64);
  choices = new Uint8Array(64);
  readonly roundFirst: number[] = [];
  readonly roundAt: number[] = [];

  /** Room for the diagonals -radius to radius, none with a path yet. */
  prepare(radius: number): void {
    const size = 2 * radius + 1;
    if (this.reach.length < size) {
      this.reach = new Int32Array(size);
      this.madeIn = new Int32Array(size);
    }
    this.reach.fill(NO_PATH, 0, size);
    this.roundFirst.length = 0;
    this.roundAt.length = 0;
  }

  choose(slot: number, move: number): void {
    if (slot >= this.choices.length) {
      const grown = new Uint8Array(Math.max(this.choices.length * 2, slot + 1));
      grown.set(this.choices);
      this.choices = grown;
    }
    this.choices[slot] = move;
  }
}

/**
 * The exact search over a stretch: its moves (REMOVE or ADD, in order; the
 * common lines between them follow from the texts), or undefined past
 * `limit` steps. `spent` is what it cost either way.
 *
 * A path is kept per diagonal k = old position − new position as its old
 * position (-1 before the first line). Each round adds one move to every
 * path, taken from the neighbouring diagonal the package would take it
 * from, and follows the common lines after it. Only each round's choices
 * are kept (a byte per diagonal); the path is read back from them.
 */
function search({ a, aFrom, n, b, bFrom, m }: Stretch, limit: number, scratch: Scratch): { moves: Uint8Array | undefined; spent: number } {
  let steps = 0;
  let x = -1;
  let y = -1;
  while (x + 1 < n && y + 1 < m && a[aFrom + x + 1] === b[bFrom + y + 1]) {
    x++;
    y++;
  }
  if (x + 1 >= n && y + 1 >= m) return { moves: new Uint8Array(0), spent: x + 1 };
  steps += x + 1;

  // Round d reaches diagonals at most d from 0 and costs a step at least: none past the limit is touched.
  const offset = Math.min(n + m, limit) + 2;
  scratch.prepare(offset);
  const { reach, madeIn, roundFirst, roundAt } = scratch;
  // The round each diagonal's path was made in: a path is only ever taken from the round before.
  reach[offset] = x;
  madeIn[offset] = 0;
  let chosen = 0;
  let lowest = -Infinity;
  let highest = Infinity;

  for (let d = 1; d <= n + m; d++) {
    // No diagonal left to try (the bounds only narrow): no path reaches the end.
    if (lowest > highest) break;
    const first = Math.max(lowest, -d);
    roundFirst.push(first);
    roundAt.push(chosen);
    let tried = 0;
    for (let k = first; k <= Math.min(highest, d); k += 2) {
      tried++;
      if (++steps > limit) return { moves: undefined, spent: steps };
      const removeFrom = reach[offset + k - 1]!;
      const addFrom = reach[offset + k + 1]!;
      if (removeFrom !== NO_PATH) reach[offset + k - 1] = NO_PATH;
      const canAdd = addFrom !== NO_PATH && addFrom - k >= 0 && addFrom - k < m;
      const canRemove = removeFrom !== NO_PATH && removeFrom + 1 < n;
      if (!canAdd && !canRemove) {
        reach[offset + k] = NO_PATH;
        continue;
      }
      const add = !canRemove || (canAdd && removeFrom < addFrom);
      if (madeIn[offset + k + (add ? 1 : -1)] !== d - 1) return { moves: undefined, spent: steps };
      scratch.choose(chosen + ((k - first) >> 1), add ? ADD : REMOVE);
      x = add ? addFrom : removeFrom + 1;
      y = x - k;
      while (x + 1 < n && y + 1 < m && a[aFrom + x + 1] === b[bFrom + y + 1]) {
        x++;
        y++;
        steps++;
      }
      if (steps > limit) return { moves: undefined, spent: steps };
      if (x + 1 >= n && y + 1 >= m) return { moves: movesTo(d, k, roundFirst, roundAt, scratch.choices), spent: steps };
      reach[offset + k] = x;
      madeIn[offset + k] = d;
      if (x + 1 >= n) highest = Math.min(highest, k - 1);
      if (y + 1 >= m) lowest = Math.max(lowest, k + 1);
    }
    chosen += tried;
  }
  // Not reached on texts: a path reaches the end within n + m moves.
  return { moves: undefined, spent: steps };
}

/** The moves of the path that ended on diagonal `k` in round `rounds`, read back through each round's choice. */
function movesTo(rounds: number, k: number, roundFirst: readonly number[], roundAt: readonly number[], choices: Uint8Array): Uint8Array {
  const moves = new Uint8Array(rounds);
  let diagonal = k;
  for (let d = rounds; d >= 1; d--) {
    const move = choices[roundAt[d - 1]! + ((diagonal - roundFirst[d - 1]!) >> 1)]!;
    moves[d - 1] = move;
    diagonal += move === ADD ? 1 : -1;
  }
  return moves;
}

/** The runs of a stretch walked by its moves, each followed by the common lines after it. */
function replay({ a, aFrom, n, b, bFrom, m }: Stretch, moves: Uint8Array, runs: Runs): void {
  let x = 0;
  let y = 0;
  const common = () => {
    const from = x;
    while (x < n && y < m && a[aFrom + x] === b[bFrom + y]) {
      x++;
      y++;
    }
    runs.add("common", x - from);
  };
  common();
  for (const move of moves) {
    if (move === ADD) {
      y++;
      runs.add("added", 1);
    } else {
      x++;
      runs.add("removed", 1);
    }
    common();
  }
}

/** A stretch as its common first lines, the rest removed then added, and its common last lines. */
function lump({ a, aFrom, n, b, bFrom, m }: Stretch, runs: Runs): void {
  let head = 0;
  while (head < n && head < m && a[aFrom + head] === b[bFrom + head]) head++;
  let tail = 0;
  while (tail < n - head && tail < m - head && a[aFrom + n - 1 - tail] === b[bFrom + m - 1 - tail]) tail++;
  runs.add("common", head);
  runs.add("removed", n - head - tail);
  runs.add("added", m - head - tail);
  runs.add("common", tail);
}

/** Indexes of a longest strictly increasing subsequence of `values` (patience sorting). */
export function longestIncreasing(values: ArrayLike<number>): number[] {
  const tails: number[] = [];
  const before = new Int32Array(values.length);
  for (let i = 0; i < values.length; i++) {
    const value = values[i]!;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (values[tails[mid]!]! < value) lo = mid + 1;
      else hi = mid;
    }
    before[i] = lo > 0 ? tails[lo - 1]! : -1;
    tails[lo] = i;
  }
  const out = new Array<number>(tails.length);
  let at = tails[tails.length - 1] ?? -1;
  for (let i = tails.length - 1; i >= 0; i--) {
    out[i] = at;
    at = before[at]!;
  }
  return out;
}

function anchored(a: Int32Array, b: Int32Array, distinct: number, budgets: SearchBudgets, runs: Runs, scratch: Scratch): void {
  const inOld = new Int32Array(distinct);
  const inNew = new Int32Array(distinct);
  const newAt = new Int32Array(distinct);
  for (let i = 0; i < a.length; i++) inOld[a[i]!]! += 1;
  for (let j = 0; j < b.length; j++) {
    inNew[b[j]!]! += 1;
    newAt[b[j]!] = j;
  }
  const oldPos: number[] = [];
  const newPos: number[] = [];
  for (let i = 0; i < a.length; i++) {
    const id = a[i]!;
    if (inOld[id] === 1 && inNew[id] === 1) {
      oldPos.push(i);
      newPos.push(newAt[id]!);
    }
  }
  const anchors = longestIncreasing(newPos);

  let left = budgets.anchored;
  let x = 0;
  let y = 0;
  for (let g = 0; g <= anchors.length; g++) {
    const anchor = anchors[g];
    const i = anchor === undefined ? a.length : oldPos[anchor]!;
    const j = anchor === undefined ? b.length : newPos[anchor]!;
    const gap: Stretch = { a, aFrom: x, n: i - x, b, bFrom: y, m: j - y };
    if (gap.n === 0 || gap.m === 0 || left <= 0) {
      // Lines on one side only have one diff; past the budget, the lump.
      lump(gap, runs);
    } else {
      const { moves, spent } = search(gap, Math.min(budgets.gap, left), scratch);
      left -= spent;
      if (moves) replay(gap, moves, runs);
      else lump(gap, runs);
    }
    if (anchor !== undefined) runs.add("common", 1);
    x = i + 1;
    y = j + 1;
  }
}

/** The line diff of two texts (`budgets` for tests: the searches' step limits). */
export function lineDiff(before: string, after: string, budgets: SearchBudgets = BUDGETS): LineDiff {
  const oldLines = splitLines(before);
  const newLines = splitLines(after);
  const ids = new Map<string, number>();
  const a = idsOf(oldLines, ids);
  const b = idsOf(newLines, ids);
  const runs = new Runs();
  const whole: Stretch = { a, aFrom: 0, n: a.length, b, bFrom: 0, m: b.length };
  const scratch = new Scratch();
  const { moves } = search(whole, budgets.exact, scratch);
  if (moves) replay(whole, moves, runs);
  else anchored(a, b, ids.size, budgets, runs, scratch);
  return { before: oldLines, after: newLines, runs: runs.list };
}
