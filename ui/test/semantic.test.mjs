import assert from 'node:assert/strict';
import { test } from 'node:test';

import { DEBOUNCE_MS, SemanticSearch } from '../lib/semantic.js';

// A search whose timers and answers the test releases by hand.
function harness() {
  const timers = new Map();
  let nextTimer = 1;
  const calls = [];
  const changes = [];
  const warnings = [];
  const search = new SemanticSearch({
    search: (query) => new Promise((resolve, reject) => calls.push({ query, resolve, reject })),
    onChange: (change) => changes.push(change),
    warn: (text, error) => warnings.push([text, error]),
    setTimer: (fn, ms) => {
      assert.equal(ms, DEBOUNCE_MS);
      const id = nextTimer++;
      timers.set(id, fn);
      return id;
    },
    clearTimer: (id) => timers.delete(id),
  });
  const fire = () => {
    const pending = [...timers.values()];
    timers.clear();
    for (const fn of pending) fn();
  };
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  return { search, calls, changes, warnings, fire, settle, timers };
}

test('only a pause in typing sends a call, with the query as typed', async () => {
  const h = harness();
  h.search.queryChanged('c');
  h.search.queryChanged('ca');
  h.search.queryChanged(' cat ');
  assert.equal(h.timers.size, 1);
  h.fire();
  assert.deepEqual(h.calls.map((c) => c.query), [' cat ']);
  h.calls[0].resolve([{ id: 'a', score: 0.9 }, { id: 'b', score: 0.5 }]);
  await h.settle();
  assert.deepEqual(h.changes.at(-1), { searching: false, scores: new Map([['a', 0.9], ['b', 0.5]]) });
});

test('emptying the query cancels the pending call and clears the scores', () => {
  const h = harness();
  h.search.queryChanged('cat');
  h.search.queryChanged('  ');
  assert.equal(h.timers.size, 0);
  assert.deepEqual(h.changes, [{ searching: true }, { searching: false, scores: null }]);
});

test('an answer that arrives after a newer call was sent is dropped', async () => {
  const h = harness();
  h.search.queryChanged('old');
  h.fire();
  h.search.queryChanged('new');
  h.fire();
  h.calls[1].resolve([{ id: 'new', score: 0.8 }]);
  await h.settle();
  h.calls[0].resolve([{ id: 'old', score: 0.9 }]);
  await h.settle();
  assert.deepEqual(h.changes.at(-1), { searching: false, scores: new Map([['new', 0.8]]) });
  assert.equal(h.changes.filter((c) => c.scores?.has('old')).length, 0);
});

test('an answer after the query was emptied changes nothing', async () => {
  const h = harness();
  h.search.queryChanged('cat');
  h.fire();
  h.search.queryChanged('');
  h.calls[0].resolve([{ id: 'a', score: 0.9 }]);
  await h.settle();
  assert.deepEqual(h.changes.at(-1), { searching: false, scores: null });
});

test('while a newer text waits for its pause, the indicator stays on', async () => {
  const h = harness();
  h.search.queryChanged('ca');
  h.fire();
  h.search.queryChanged('cat');
  h.calls[0].resolve([{ id: 'a', score: 0.9 }]);
  await h.settle();
  assert.deepEqual(h.changes.at(-1), { searching: true, scores: new Map([['a', 0.9]]) });
});

test('a failed call warns and leaves only the keyword matches', async () => {
  const h = harness();
  h.search.queryChanged('cat');
  h.fire();
  h.calls[0].reject('no embeddings provider in registry');
  await h.settle();
  assert.deepEqual(h.warnings, [['[talvine] semantic search failed', 'no embeddings provider in registry']]);
  assert.deepEqual(h.changes.at(-1), { searching: false, scores: null });
});
