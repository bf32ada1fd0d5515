/**
 * The review's list of changed files: one button per change, only the rows
 * in view (and a few around) drawn, so a review of many thousand files
 * costs a click what one of twenty does. A selection made elsewhere ("Next
 * conflict") is scrolled into view.
 */
import { memo, useEffect, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { ReviewChange } from "../../records/planet-records";
import { changeTag } from "./review-logic";

// A path of two lines in the list's narrowest width; each row is measured once drawn.
const FILE_ROW_PX = 60;
const OVERSCAN_ROWS = 8;

export interface ChangeListProps {
  changes: readonly ReviewChange[];
  selectedPath: string;
  /** The selected path's row, when the plan lists it. */
  selectedRow: number | undefined;
  onSelect(path: string): void;
}

export const ChangeList = memo(function ChangeList({ changes, selectedPath, selectedRow, onSelect }: ChangeListProps) {
  const scroller = useRef<HTMLElement>(null);
  const virtual = useVirtualizer({
    count: changes.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => FILE_ROW_PX,
    // By row: a plan may list a path twice, and rows show changes, not paths.
    getItemKey: (row) => row,
    overscan: OVERSCAN_ROWS,
  });

  useEffect(() => {
    if (selectedRow !== undefined) virtual.scrollToIndex(selectedRow, { align: "auto" });
  }, [selectedRow, virtual]);

  return (
    <nav className="v1-review-files" aria-label="Changed files" ref={scroller}>
      <ul style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((item) => {
          const change = changes[item.index]!;
          return (
            <li
              key={item.key}
              className="v1-review-files-row"
              data-index={item.index}
              ref={virtual.measureElement}
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <FileRow change={change} current={change.path === selectedPath} onSelect={onSelect} />
            </li>
          );
        })}
      </ul>
    </nav>
  );
});

const FileRow = memo(function FileRow({ change, current, onSelect }: { change: ReviewChange; current: boolean; onSelect(path: string): void }) {
  return (
    <button type="button" className="v1-review-file" aria-current={current ? "true" : undefined} onClick={() => onSelect(change.path)}>
      <span className="v1-review-file-path">{change.path}</span>
      <small className="v1-review-file-tag">{changeTag(change)}</small>
    </button>
  );
});
