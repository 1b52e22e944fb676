import assert from 'node:assert/strict';
import { test } from 'node:test';

import { bytesRead, fileSize, preview, relTime } from '../lib/format.js';

test('relTime by distance from now', () => {
  const now = 1_700_000_000_000;
  const cases = [
    [-1, 'now'],
    [0, 'just now'],
    [59_999, 'just now'],
    [60_000, '1m'],
    [3_599_999, '59m'],
    [3_600_000, '1h'],
    [86_399_999, '23h'],
    [86_400_000, '1d'],
    [604_799_999, '6d'],
  ];
  for (const [ago, text] of cases) assert.equal(relTime(now - ago, now), text, `${ago} ms ago`);
  const dated = relTime(now - 604_800_000, now);
  const expected = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' }).format(new Date(now - 604_800_000));
  assert.equal(dated, expected);
  assert.doesNotMatch(dated, /\d{4}/);
});

test('preview collapses white space and cuts at the limit', () => {
  const exactly = 'a'.repeat(200);
  const cases = [
    ['  two\n\nlines\tand  tabs ', 140, 'two lines and tabs'],
    ['no\u00a0break\u2028separator', 140, 'no break separator'],
    [exactly, 200, exactly],
    [`${'a'.repeat(199)} b`, 200, `${'a'.repeat(199)}\u2026`],
    ['a'.repeat(201), 200, `${'a'.repeat(200)}\u2026`],
    ['x'.repeat(141), undefined, `${'x'.repeat(140)}\u2026`],
  ];
  for (const [text, max, shown] of cases) assert.equal(preview(text, max), shown);
});

test('preview never splits a surrogate pair', () => {
  const text = `${'a'.repeat(199)}\u{1F600}tail`;
  const shown = preview(text, 200);
  assert.equal(shown, `${'a'.repeat(199)}\u2026`);
  assert.ok(shown.isWellFormed());
  assert.equal(preview(`${'a'.repeat(198)}\u{1F600}tail`, 200), `${'a'.repeat(198)}\u{1F600}\u2026`);
});

test('bytesRead and fileSize', () => {
  const counts = [[0, '0 ch'], [999, '999 ch'], [1000, '1.0k ch'], [1250, '1.3k ch'], [12_345, '12.3k ch'], [12_350, '12.3k ch'], [99_950, '100.0k ch']];
  for (const [count, text] of counts) assert.equal(bytesRead(count), text, `${count}`);
  const sizes = [
    [0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'], [1_048_063, '1023 KB'],
    [1_048_064, '1024 KB'], [1_048_575, '1024 KB'], [1_048_576, '1.0 MB'], [1_363_149, '1.3 MB'],
  ];
  for (const [bytes, text] of sizes) assert.equal(fileSize(bytes), text, `${bytes}`);
});
