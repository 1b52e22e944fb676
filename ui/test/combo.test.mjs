import assert from 'node:assert/strict';
import { test } from 'node:test';

import { captureCombo } from '../lib/combo.js';

test('key presses while a row captures', () => {
  const cases = [
    [{ key: 'Escape', code: 'Escape', ctrlKey: true }, { type: 'cancel' }],
    ...['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']
      .map((code) => [{ key: 'x', code, ctrlKey: true }, { type: 'wait' }]),
    [{ key: 'd', code: 'KeyD' }, { type: 'cancel' }],
    [{ key: 'A', code: 'KeyA', shiftKey: true }, { type: 'combo', combo: 'Shift+KeyA' }],
    [{ key: 'K', code: 'KeyK', metaKey: true, shiftKey: true }, { type: 'combo', combo: 'Super+Shift+KeyK' }],
    [{ key: 'r', code: 'KeyR', ctrlKey: true, altKey: true }, { type: 'combo', combo: 'Control+Alt+KeyR' }],
    [{ key: 'z', code: 'KeyY', altKey: true }, { type: 'combo', combo: 'Alt+KeyY' }],
    [{ key: 'F5', code: 'F5', metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }, { type: 'combo', combo: 'Super+Control+Alt+Shift+F5' }],
    [{ key: ' ', code: 'Space', altKey: true }, { type: 'combo', combo: 'Alt+Space' }],
  ];
  for (const [event, outcome] of cases) assert.deepEqual(captureCombo(event), outcome, JSON.stringify(event));
});
