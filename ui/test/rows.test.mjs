import assert from 'node:assert/strict';
import { test } from 'node:test';

import { blockedNotice, clipToRow, dictationToRow, mergeLoaded, putFirst } from '../lib/rows.js';

const textClip = { id: 'c1', kind: 'text', text: 'hello', source_app: null, ts: 5, pinned: false, redacted_reason: null, char_count: 1234, image_width: null, image_height: null, image_bytes: null };

test('clip rows: text, source app, image', () => {
  assert.deepEqual(clipToRow(textClip), { kind: 'clip', id: 'c1', text: 'hello', ts: 5, pinned: false, meta: '1.2k ch' });
  assert.equal(clipToRow({ ...textClip, source_app: 'Mail' }).meta, 'Mail');
  const image = clipToRow({ ...textClip, kind: 'image', text: null, image_width: 1280, image_height: 720, image_bytes: 1_363_149 });
  assert.equal(image.text, '');
  assert.equal(image.meta, '1280\u00d7720 \u00b7 1.3 MB');
  assert.deepEqual(image.image, { width: 1280, height: 720, bytes: 1_363_149 });
  const bare = clipToRow({ ...textClip, kind: 'image', text: null });
  assert.equal(bare.meta, '0\u00d70 \u00b7 0 B');
});

test('dictation meta joins what is present', () => {
  const base = { id: 'd1', text: 'said', model: 'x', ts: 9, pinned: true, edited: false, char_count: 12 };
  const cases = [
    [{ duration_ms: null }, '12 ch'],
    [{ duration_ms: 0 }, '0.0s \u00b7 12 ch'],
    [{ duration_ms: 2345, edited: true, char_count: 412 }, '2.3s \u00b7 412 ch \u00b7 edited'],
  ];
  for (const [change, meta] of cases) assert.equal(dictationToRow({ ...base, ...change }).meta, meta);
  const row = dictationToRow({ ...base, duration_ms: null });
  assert.deepEqual([row.kind, row.id, row.text, row.ts, row.pinned, 'image' in row], ['dictation', 'd1', 'said', 9, true, false]);
});

test('a record that arrives again moves to the front', () => {
  const list = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  assert.deepEqual(putFirst(list, { id: 'c', n: 2 }), [{ id: 'c', n: 2 }, { id: 'a' }, { id: 'b' }]);
  assert.deepEqual(putFirst(list, { id: 'd' }).map((e) => e.id), ['d', 'a', 'b', 'c']);
});

test('the first load keeps rows that events delivered before it', () => {
  const loaded = [{ id: 'b', v: 'old' }, { id: 'a' }];
  const delivered = [{ id: 'c' }, { id: 'b', v: 'new' }];
  assert.deepEqual(mergeLoaded(loaded, delivered), [{ id: 'c' }, { id: 'b', v: 'new' }, { id: 'a' }]);
  assert.deepEqual(mergeLoaded(loaded, []), loaded);
});

test('blocked notices name the kind of secret', () => {
  const cases = [
    ['credit-card', 'Card number'], ['jwt', 'Token'], ['otp', 'One-time code'], ['aws-key', 'API key'],
    ['api-secret', 'API key'], ['private-key', 'Private key'], ['password-manager', 'Password'],
    ['something-new', 'Secret'], ['toString', 'Secret'], [undefined, 'Secret'],
  ];
  for (const [reason, label] of cases) assert.equal(blockedNotice(reason), `${label} skipped \u2014 not saved`);
});
