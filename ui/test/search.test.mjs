import assert from 'node:assert/strict';
import { test } from 'node:test';

import { rankRows, scoreMap } from '../lib/search.js';

const options = { minScore: 0.42, topK: 15 };
const row = (id, text, ts, pinned = false) => ({ id, text, ts, pinned });
const ids = (rows) => rows.map((r) => r.id);

test('no query: pinned first, then newest, equal rows in input order', () => {
  const rows = [row('a', 'x', 1), row('b', 'x', 3), row('c', 'x', 2, true), row('d', 'x', 3)];
  for (const query of ['', '   ', '\t\n']) assert.deepEqual(ids(rankRows(rows, query, new Map([['a', 0.9]]), options)), ['c', 'b', 'd', 'a']);
  assert.deepEqual(ids(rows), ['a', 'b', 'c', 'd'], 'the input is left as it is');
});

test('lexical matches ignore case and trim the query but not inner white space', () => {
  const rows = [row('a', 'Hello World', 1), row('b', 'hello  world', 2), row('c', 'other', 3), row('i', '', 4)];
  const cases = [['HELLO', ['b', 'a']], [' hello world ', ['a']], ['hello  world', ['b']], ['zzz', []], ['İ', []]];
  for (const [query, expected] of cases) assert.deepEqual(ids(rankRows(rows, query, null, options)), expected, query);
});

test('semantic rows join at or above the minimum score, the best fifteen', () => {
  const rows = Array.from({ length: 20 }, (_, i) => row(`r${i}`, 'unrelated', i));
  const scores = scoreMap(rows.map((r, i) => ({ id: r.id, score: 0.42 + i / 100 })).reverse());
  const ranked = rankRows(rows, 'meaning', scores, options);
  assert.equal(ranked.length, 15);
  assert.deepEqual(ids(ranked), Array.from({ length: 15 }, (_, i) => `r${19 - i}`));
  assert.deepEqual(ids(rankRows([row('x', 'y', 1)], 'q', new Map([['x', 0.42]]), options)), ['x']);
  assert.deepEqual(ids(rankRows([row('x', 'y', 1)], 'q', new Map([['x', 0.4199]]), options)), []);
});

test('ids outside the rows still take semantic places', () => {
  const rows = [row('mine', 'no', 1)];
  const answer = [...Array.from({ length: 15 }, (_, i) => ({ id: `elsewhere${i}`, score: 0.9 })), { id: 'mine', score: 0.8 }];
  assert.deepEqual(ids(rankRows(rows, 'q', scoreMap(answer), options)), []);
});

test('order: pinned, lexical, score, scored, newest', () => {
  const rows = [
    row('lex-old', 'the cat', 1),
    row('lex-new', 'a cat', 5),
    row('lex-scored-low', 'cat food', 2),
    row('lex-scored-high', 'cats', 3),
    row('sem', 'feline', 9),
    row('pinned-sem', 'kitten', 0, true),
    row('pinned-lex', 'CAT', 0, true),
  ];
  const scores = new Map([['lex-scored-low', 0.1], ['lex-scored-high', 0.3], ['sem', 0.5], ['pinned-sem', 0.6]]);
  assert.deepEqual(ids(rankRows(rows, 'cat', scores, options)), [
    'pinned-lex', 'pinned-sem', 'lex-scored-high', 'lex-scored-low', 'lex-new', 'lex-old', 'sem',
  ]);
});

test('an image row never matches', () => {
  const rows = [{ id: 'img', text: '', ts: 1, pinned: false, image: {} }, row('t', 'text', 2)];
  assert.deepEqual(ids(rankRows(rows, 'e', new Map([['t', 0.2]]), options)), ['t']);
});
