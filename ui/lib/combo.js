// Hotkey capture in the Settings sheet: a key press becomes the combo text the core takes, with
// the key named by its place on the keyboard, not its letter.

const MODIFIER_CODES = new Set([
  'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight',
  'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight',
]);

/**
 * What one key press means while a row captures: cancel (Escape, or a key without a modifier,
 * which would swallow typing everywhere), wait (a modifier alone), or a combo to send.
 * @param {{key: string, code: string, metaKey?: boolean, ctrlKey?: boolean, altKey?: boolean, shiftKey?: boolean}} event
 * @returns {{type: 'cancel'} | {type: 'wait'} | {type: 'combo', combo: string}}
 */
export function captureCombo(event) {
  if (event.key === 'Escape') return { type: 'cancel' };
  if (MODIFIER_CODES.has(event.code)) return { type: 'wait' };
  const parts = [];
  if (event.metaKey) parts.push('Super');
  if (event.ctrlKey) parts.push('Control');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (parts.length === 0) return { type: 'cancel' };
  parts.push(event.code);
  return { type: 'combo', combo: parts.join('+') };
}
