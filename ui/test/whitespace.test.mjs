import assert from 'node:assert/strict';
import { test } from 'node:test';

import { preview } from '../lib/format.js';
import { rankRows } from '../lib/search.js';
import { SemanticSearch } from '../lib/semantic.js';

// The characters with the Unicode White_Space property, as the core trims them (util/utf8).
const WHITE_SPACE = [
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
  0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
];

test('preview collapses exactly the Unicode white space, nothing JavaScript adds to it', () => {
  const collapsed = [];
  for (let code = 0; code <= 0x10ffff; code += 1) {
    if (code >= 0xd800 && code <= 0xdfff) continue;
    if (preview(`a${String.fromCodePoint(code)}b`) === 'a b') collapsed.push(code);
  }
  assert.deepEqual(collapsed, WHITE_SPACE);
  const cases = [
    ['\u0085next\u0085line\u0085', 'next line'],
    ['\ufeffmarked\ufeff', '\ufeffmarked\ufeff'],
    [`${'a'.repeat(139)}\ufeffrest`, `${'a'.repeat(139)}\ufeff\u2026`],
    [`${'a'.repeat(139)}\u0085rest`, `${'a'.repeat(139)}\u2026`],
  ];
  for (const [text, shown] of cases) assert.equal(preview(text), shown, JSON.stringify(text));
});

test('a query is trimmed of Unicode white space only', () => {
  const row = (id, text, ts) => ({ id, text, ts, pinned: false });
  const rows = [row('a', 'alpha', 1), row('b', 'beta\ufeff', 2)];
  const ids = (query) => rankRows(rows, query, null, { minScore: 0.42, topK: 15 }).map((r) => r.id);
  assert.deepEqual(ids('\u0085alpha\u0085'), ['a']);
  assert.deepEqual(ids('\u0085\u2028'), ['b', 'a'], 'white space alone is no query');
  assert.deepEqual(ids('beta\ufeff'), ['b'], 'U+FEFF is part of the query');
  assert.deepEqual(ids('\ufeff'), ['b']);

  const changes = [];
  const timers = [];
  const search = new SemanticSearch({
    search: async () => [],
    onChange: (change) => changes.push(change),
    setTimer: (fn) => timers.push(fn),
    clearTimer: () => {},
  });
  search.queryChanged('\u0085\u3000');
  assert.deepEqual(changes, [{ searching: false, scores: null }]);
  assert.equal(timers.length, 0, 'no call for white space alone');
  search.queryChanged('\ufeff');
  assert.deepEqual(changes.at(-1), { searching: true });
  assert.equal(timers.length, 1);
});
