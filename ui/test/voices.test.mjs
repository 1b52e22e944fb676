import assert from 'node:assert/strict';
import { test } from 'node:test';

import { GROUP_LABELS, GROUP_ORDER, VOICE_CATALOG, shownVoice } from '../lib/voices.js';

test('the catalogue: 28 voices in four groups', () => {
  assert.equal(VOICE_CATALOG.length, 28);
  assert.deepEqual(VOICE_CATALOG.slice(0, 2), [
    { id: 'heart', name: 'Heart', group: 'american-female' },
    { id: 'bella', name: 'Bella', group: 'american-female' },
  ]);
  assert.deepEqual(GROUP_ORDER.map((g) => VOICE_CATALOG.filter((v) => v.group === g).length), [11, 9, 4, 4]);
  assert.equal(GROUP_LABELS['british-male'], 'British \u2014 male');
  assert.equal(VOICE_CATALOG.at(-1).id, 'lewis');
});

test('an unknown stored voice shows the first entry', () => {
  assert.equal(shownVoice('fable').name, 'Fable');
  assert.equal(shownVoice('nobody').id, 'heart');
});
