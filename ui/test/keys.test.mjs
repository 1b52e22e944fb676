import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clampIndex, keyAction, stepTab } from '../lib/keys.js';

const open = { settingsOpen: true, hasRow: true };
const rows = { settingsOpen: false, hasRow: true };
const none = { settingsOpen: false, hasRow: false };
const ctrl = (key) => ({ key, ctrlKey: true });
const meta = (key) => ({ key, metaKey: true });

test('the keyboard rules in their order', () => {
  const cases = [
    [{ key: 'Escape' }, open, { type: 'closeSettings' }],
    [{ key: 'Escape' }, rows, { type: 'hide' }],
    [{ key: 'Escape' }, none, { type: 'hide' }],
    [ctrl('1'), open, null],
    [{ key: 'ArrowDown' }, open, null],
    [ctrl('1'), none, { type: 'tab', tab: 'clips' }],
    [ctrl('2'), rows, { type: 'tab', tab: 'dictations' }],
    [meta('3'), rows, { type: 'tab', tab: 'pinned' }],
    [ctrl('4'), rows, { type: 'tab', tab: 'all' }],
    [ctrl('5'), rows, null],
    [{ key: '1' }, rows, null],
    [{ key: 'ArrowLeft' }, none, { type: 'tabStep', step: -1 }],
    [{ key: 'ArrowRight', ctrlKey: true, shiftKey: true }, none, { type: 'tabStep', step: 1 }],
    [{ key: 'Home' }, rows, null],
    [{ key: 'ArrowDown' }, none, null],
    [{ key: 'ArrowDown' }, rows, { type: 'down' }],
    [{ key: 'ArrowUp' }, rows, { type: 'up' }],
    [{ key: 'Enter' }, rows, { type: 'paste' }],
    [{ key: 'Enter' }, none, null],
    [ctrl('Enter'), rows, { type: 'speak' }],
    [meta('Enter'), rows, { type: 'speak' }],
    [ctrl('p'), rows, { type: 'pin' }],
    [ctrl('P'), rows, { type: 'pin' }],
    [{ key: 'p' }, rows, null],
    [ctrl('p'), none, null],
    [ctrl('Backspace'), rows, { type: 'delete' }],
    [meta('Delete'), rows, { type: 'delete' }],
    [{ key: 'Backspace' }, rows, null],
    [ctrl('Backspace'), none, null],
    [{ key: 'a' }, rows, null],
  ];
  for (const [event, context, action] of cases) assert.deepEqual(keyAction(event, context), action, JSON.stringify([event, context]));
});

test('the list keys apply only with the focus in the list or the search field, and never while composing', () => {
  const onButton = { ...rows, inList: false, onButton: true };
  const onRowButton = { ...rows, inList: true, onButton: true };
  const cases = [
    [{ key: 'Enter' }, onButton, null],
    [ctrl('Enter'), onButton, null],
    [{ key: 'ArrowDown' }, onButton, null],
    [ctrl('p'), onButton, null],
    [ctrl('Backspace'), onButton, null],
    [{ key: 'ArrowRight' }, onButton, { type: 'tabStep', step: 1 }],
    [ctrl('2'), onButton, { type: 'tab', tab: 'dictations' }],
    [{ key: 'Escape' }, onButton, { type: 'hide' }],
    [{ key: 'Enter' }, onRowButton, null],
    [{ key: 'ArrowDown' }, onRowButton, { type: 'down' }],
    [ctrl('p'), onRowButton, { type: 'pin' }],
    [{ key: 'Enter', isComposing: true }, rows, null],
    [{ key: 'Enter', keyCode: 229 }, rows, null],
    [{ key: 'Escape', isComposing: true }, rows, null],
    [{ key: 'Enter', keyCode: 13 }, rows, { type: 'paste' }],
  ];
  for (const [event, context, action] of cases) assert.deepEqual(keyAction(event, context), action, JSON.stringify([event, context]));
});

test('tab steps wrap around', () => {
  assert.equal(stepTab('clips', -1), 'all');
  assert.equal(stepTab('all', 1), 'clips');
  assert.equal(stepTab('dictations', 1), 'pinned');
});

test('the selection stays within the rows', () => {
  assert.equal(clampIndex(5, 3), 2);
  assert.equal(clampIndex(3, 3), 2);
  assert.equal(clampIndex(2, 3), 2);
  assert.equal(clampIndex(4, 0), 0);
});
