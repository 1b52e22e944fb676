// One history row: the top line, the text preview or thumbnail, and the action cluster.
import { h } from '../lib/dom.js';
import { preview, relTime } from '../lib/format.js';
import { MOD } from '../lib/keys.js';
import { api } from '../lib/ipc.js';
import { binIcon, speakerIcon, starIcon } from './icons.js';

export const PREVIEW_CHARS = 200;

function IconButton({ title, onClick, danger = false, active = false }, icon) {
  const button = h('button', { class: 'icon-button', type: 'button', title, 'aria-label': title }, icon);
  button.classList.toggle('danger', danger);
  button.classList.toggle('active', active);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
  });
  return button;
}

// The thumbnail of an image clip, fetched once per mount; a pulsing placeholder until it comes,
// and for good when there is none.
export function ClipImage({ id }) {
  const element = h('div', { class: 'thumb-placeholder' });
  api.getClipThumb(id).then(
    (base64) => {
      if (typeof base64 !== 'string' || base64 === '' || !element.isConnected) return;
      const image = h('img', { class: 'thumb', alt: '', draggable: 'false', src: `data:image/png;base64,${base64}` });
      element.replaceWith(image);
    },
    () => {},
  );
  return element;
}

function badgeText(row) {
  if (row.kind === 'dictation') return 'dict';
  return row.image ? 'img' : 'clip';
}

/**
 * @param {{row: import('../lib/rows.js').UnifiedRow, selected: boolean, now?: () => number,
 *   onSelect: () => void, onPaste: () => void, onSpeak: () => void, onPin: () => void, onDelete: () => void}} props
 */
export function Row({ row, selected, now = Date.now, onSelect, onPaste, onSpeak, onPin, onDelete }) {
  const badge = badgeText(row);
  const time = h('span', { class: 'time' }, relTime(row.ts, now()));
  const top = h(
    'div',
    { class: 'row-top' },
    h('span', { class: `badge badge-${badge}` }, badge),
    row.pinned && h('span', { class: 'star' }, '\u2605'),
    h('span', { class: 'dot' }, '\u00b7'),
    time,
    h('span', { class: 'meta', dir: 'auto' }, row.meta),
  );
  // Outside texts are isolated, so their direction marks never reorder the rest of the row.
  const body = row.image ? ClipImage({ id: row.id }) : h('div', { class: 'row-text', dir: 'auto' }, preview(row.text, PREVIEW_CHARS));
  const actions = h(
    'div',
    { class: 'actions' },
    !row.image && IconButton({ title: `Speak  ${MOD}\u23ce`, onClick: onSpeak }, speakerIcon()),
    IconButton({ title: `${row.pinned ? 'Unpin' : 'Pin'}  ${MOD}P`, onClick: onPin, active: row.pinned }, starIcon(row.pinned)),
    IconButton({ title: `Delete  ${MOD}\u232b`, onClick: onDelete, danger: true }, binIcon()),
  );
  const element = h('div', { class: 'row', title: 'Paste  \u23ce', onMouseenter: onSelect, onClick: onPaste }, top, body, actions);
  element.dataset.kind = row.kind;
  element.dataset.id = row.id;
  // Only the selected row's actions are shown, so only they are in the tab order.
  let shownSelected = null;
  const select = (value) => {
    if (value === shownSelected) return;
    shownSelected = value;
    element.classList.toggle('selected', value);
    for (const button of actions.children) button.tabIndex = value ? 0 : -1;
  };
  select(selected);
  // The time as of now, written only when its text changes.
  const refreshTime = () => {
    const text = relTime(row.ts, now());
    if (time.textContent !== text) time.textContent = text;
  };
  return { element, setSelected: select, refreshTime };
}
