// The windowed list's arithmetic: where each row slot sits, which slots are in the document, and
// how far to scroll to show the selected row.

/**
 * Slot offsets from the measured heights, estimated where a slot was not measured yet.
 * @param {string[]} keys
 * @param {Map<string, number>} heights  measured slot heights by key
 * @param {number} estimate
 * @returns {{offsets: Float64Array, sizes: Float64Array, total: number}}
 */
export function layout(keys, heights, estimate) {
  const offsets = new Float64Array(keys.length);
  const sizes = new Float64Array(keys.length);
  let at = 0;
  for (let i = 0; i < keys.length; i += 1) {
    const size = heights.get(keys[i]) ?? estimate;
    offsets[i] = at;
    sizes[i] = size;
    at += size;
  }
  return { offsets, sizes, total: at };
}

// The first slot whose end lies below y.
function firstEndingAfter(offsets, sizes, y) {
  let low = 0;
  let high = offsets.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid] + sizes[mid] <= y) low = mid + 1;
    else high = mid;
  }
  return low;
}

/**
 * The slots in view plus overscan on each side, as [start, end).
 */
export function visibleRange({ offsets, sizes }, scrollTop, viewHeight, overscan) {
  const count = offsets.length;
  if (count === 0) return [0, 0];
  const first = Math.min(firstEndingAfter(offsets, sizes, scrollTop), count - 1);
  let last = first;
  while (last + 1 < count && offsets[last + 1] < scrollTop + viewHeight) last += 1;
  return [Math.max(0, first - overscan), Math.min(count, last + 1 + overscan)];
}

/**
 * The least scroll that shows a row, or null when it is in view: its bottom aligned with the
 * view's bottom when it reaches that far, else its top with the view's top.
 */
export function scrollToShow(top, bottom, scrollTop, viewHeight) {
  if (bottom >= scrollTop + viewHeight) return Math.max(0, bottom - viewHeight);
  if (top <= scrollTop) return top;
  return null;
}
