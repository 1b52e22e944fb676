import assert from 'node:assert/strict';
import { test } from 'node:test';

import { overallPercent, percentText, withProgress, withoutProgress } from '../lib/progress.js';

test('overall percentage of a download', () => {
  const cases = [
    [{ file_index: 2, file_count: 4, pct: 50 }, 62.5, '63%'],
    [{ file_index: 0, file_count: 1, pct: 37.25 }, 37.25, '37%'],
    [{ file_index: 0, file_count: 3, pct: 0 }, 0, '0%'],
    [{ file_index: 2, file_count: 3, pct: 100 }, 100, '100%'],
    [{ file_index: 0, file_count: 0, pct: 12 }, 12, '12%'],
  ];
  for (const [progress, value, text] of cases) {
    assert.equal(overallPercent(progress), value);
    assert.equal(percentText(value), text);
  }
});

test('the progress map keeps first-arrival order and drops finished downloads', () => {
  let map = new Map();
  map = withProgress(map, { dir: 'stt-en', file_index: 0, file_count: 3, pct: 30 });
  map = withProgress(map, { dir: 'tts-multi', file_index: 0, file_count: 1, pct: 5 });
  map = withProgress(map, { dir: 'stt-en', file_index: 1, file_count: 3, pct: 0 });
  assert.deepEqual([...map], [['stt-en', (1 / 3) * 100], ['tts-multi', 5]]);
  const done = withoutProgress(map, 'stt-en');
  assert.deepEqual([...done], [['tts-multi', 5]]);
  assert.equal(map.size, 2, 'the old map is not changed');
});
