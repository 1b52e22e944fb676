// Display rows built from the core's clip and dictation records.
import { bytesRead, durationText, fileSize } from './format.js';

/**
 * @typedef {import('./types.js').Clip} Clip
 * @typedef {import('./types.js').Dictation} Dictation
 * @typedef {import('./types.js').RowKind} RowKind
 *
 * @typedef {object} UnifiedRow
 * @property {RowKind} kind
 * @property {string} id
 * @property {string} text   the full text; empty for an image clip
 * @property {number} ts
 * @property {boolean} pinned
 * @property {string} meta   the right-hand text of the row's top line
 * @property {{width: number, height: number, bytes: number}} [image]
 */

/** @param {Clip} clip @returns {UnifiedRow} */
export function clipToRow(clip) {
  const row = { kind: 'clip', id: clip.id, text: clip.text ?? '', ts: clip.ts, pinned: clip.pinned, meta: '' };
  if (clip.kind === 'image') {
    const image = { width: clip.image_width ?? 0, height: clip.image_height ?? 0, bytes: clip.image_bytes ?? 0 };
    row.meta = `${image.width}\u00d7${image.height} \u00b7 ${fileSize(image.bytes)}`;
    row.image = image;
    return row;
  }
  row.meta = clip.source_app ?? bytesRead(clip.char_count);
  return row;
}

/** @param {Dictation} dictation @returns {UnifiedRow} */
export function dictationToRow(dictation) {
  const parts = [];
  if (dictation.duration_ms !== null && dictation.duration_ms !== undefined) parts.push(durationText(dictation.duration_ms));
  parts.push(bytesRead(dictation.char_count));
  if (dictation.edited) parts.push('edited');
  return {
    kind: 'dictation',
    id: dictation.id,
    text: dictation.text,
    ts: dictation.ts,
    pinned: dictation.pinned,
    meta: parts.join(' \u00b7 '),
  };
}

// The row's key in the list: its kind and id.
export function rowKey(row) {
  return `${row.kind}:${row.id}`;
}

// The history lists as the page keeps them: a record that arrives is put in front, and any other
// entry with its id goes.
export function putFirst(list, record) {
  return [record, ...list.filter((entry) => entry.id !== record.id)];
}

// The first list load meets the rows that events delivered before it answered: those are newer
// than the load, or the same, and stay in front.
export function mergeLoaded(loaded, delivered) {
  const early = new Set(delivered.map((entry) => entry.id));
  return [...delivered, ...loaded.filter((entry) => !early.has(entry.id))];
}

// What a blocked copy is called in the notice, by the redaction rule's name.
const BLOCKED_LABELS = {
  'credit-card': 'Card number',
  jwt: 'Token',
  otp: 'One-time code',
  'aws-key': 'API key',
  'api-secret': 'API key',
  'private-key': 'Private key',
  'password-manager': 'Password',
};

export function blockedNotice(reason) {
  const label = Object.hasOwn(BLOCKED_LABELS, reason) ? BLOCKED_LABELS[reason] : 'Secret';
  return `${label} skipped \u2014 not saved`;
}
