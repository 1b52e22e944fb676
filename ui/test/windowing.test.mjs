import assert from 'node:assert/strict';
import { test } from 'node:test';

import { layout, scrollToShow, visibleRange } from '../lib/windowing.js';

test('slots are placed by measured heights, estimated where not measured', () => {
  const geometry = layout(['a', 'b', 'c'], new Map([['b', 100]]), 64);
  assert.deepEqual([...geometry.offsets], [0, 64, 164]);
  assert.deepEqual([...geometry.sizes], [64, 100, 64]);
  assert.equal(geometry.total, 228);
});

test('the range in view with overscan', () => {
  const keys = Array.from({ length: 100 }, (_, i) => `k${i}`);
  const geometry = layout(keys, new Map(), 50);
  const cases = [
    [0, 200, 0, [0, 4]],
    [0, 200, 8, [0, 12]],
    [1000, 200, 8, [12, 32]],
    [1010, 200, 0, [20, 25]],
    [4800, 200, 8, [88, 100]],
  ];
  for (const [top, height, overscan, range] of cases) assert.deepEqual(visibleRange(geometry, top, height, overscan), range, `${top}`);
  assert.deepEqual(visibleRange(layout([], new Map(), 50), 0, 200, 8), [0, 0]);
});

test('the least scroll that shows a row', () => {
  const cases = [
    // top, bottom, scrollTop, viewHeight -> scrollTop or null
    [100, 150, 0, 400, null],
    [380, 450, 0, 400, 50],
    [350, 400, 0, 400, 0],
    [0, 50, 100, 400, 0],
    [100, 150, 100, 400, 100],
    [120, 170, 100, 400, null],
  ];
  for (const [top, bottom, scrollTop, height, target] of cases) assert.equal(scrollToShow(top, bottom, scrollTop, height), target, `${top}-${bottom}@${scrollTop}`);
});
