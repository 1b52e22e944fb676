// Download progress in the Settings sheet: one overall percentage per download directory.

/**
 * The whole download's percentage from one file's progress event.
 * @param {{file_index: number, file_count: number, pct: number}} progress
 */
export function overallPercent({ file_index: index, file_count: count, pct }) {
  if (count > 0) return ((index + pct / 100) / count) * 100;
  return pct;
}

// The progress map after an event: the directory's entry replaced, a new one added at the end.
export function withProgress(map, progress) {
  const next = new Map(map);
  next.set(progress.dir, overallPercent(progress));
  return next;
}

export function withoutProgress(map, dir) {
  const next = new Map(map);
  next.delete(dir);
  return next;
}

// The text of a progress row's percentage.
export function percentText(value) {
  return `${Math.round(value)}%`;
}
