// The main page's keyboard rules: which key press does what, tried in a fixed order. On Linux
// the page's "command" shortcuts are Control ones; Meta (Super) works alike.

// The glyph the page shows for its own shortcuts' modifier.
export const MOD = '\u2303';

export const TAB_ORDER = ['clips', 'dictations', 'pinned', 'all'];

// The key code browsers report for every key press an input method handles.
const IME_KEY_CODE = 229;

/**
 * @typedef {{key: string, ctrlKey?: boolean, metaKey?: boolean, isComposing?: boolean, keyCode?: number}} KeyPress
 * @typedef {{settingsOpen: boolean, hasRow: boolean, inList?: boolean, onButton?: boolean}} KeyContext
 *   inList: the focus is in the list, in the search field or nowhere, where the list's keys apply;
 *   onButton: the focus is on a button, which takes its own Enter
 * @typedef {{type: string, tab?: string}} KeyAction
 */

function withCommand(event) {
  return Boolean(event.ctrlKey || event.metaKey);
}

/**
 * What a key press does on the main page, or null when the page leaves it alone. Every action
 * suppresses the key's default.
 * @param {KeyPress} event
 * @param {KeyContext} context
 * @returns {KeyAction | null}
 */
export function keyAction(event, { settingsOpen, hasRow, inList = true, onButton = false }) {
  // A key that an input method is composing with belongs to the input method.
  if (event.isComposing || event.keyCode === IME_KEY_CODE) return null;
  const command = withCommand(event);
  const { key } = event;
  if (key === 'Escape') return { type: settingsOpen ? 'closeSettings' : 'hide' };
  if (settingsOpen) return null;
  if (command && ['1', '2', '3', '4'].includes(key)) return { type: 'tab', tab: TAB_ORDER[Number(key) - 1] };
  if (key === 'ArrowLeft') return { type: 'tabStep', step: -1 };
  if (key === 'ArrowRight') return { type: 'tabStep', step: 1 };
  if (!hasRow || !inList) return null;
  if (key === 'ArrowDown') return { type: 'down' };
  if (key === 'ArrowUp') return { type: 'up' };
  if (key === 'Enter') return onButton ? null : { type: command ? 'speak' : 'paste' };
  if (command && (key === 'p' || key === 'P')) return { type: 'pin' };
  if (command && (key === 'Backspace' || key === 'Delete')) return { type: 'delete' };
  return null;
}

// The tab after (step 1) or before (step -1) the current one, wrapping at both ends.
export function stepTab(current, step) {
  const at = TAB_ORDER.indexOf(current);
  return TAB_ORDER[(at + step + TAB_ORDER.length) % TAB_ORDER.length];
}

// The selected index after the rows changed: within the rows, 0 when there are none.
export function clampIndex(index, count) {
  return index >= count ? Math.max(0, count - 1) : index;
}
