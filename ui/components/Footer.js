// The key hints and the dictate hotkey.
import { h } from '../lib/dom.js';
import { MOD } from '../lib/keys.js';

const cap = (text) => h('kbd', { class: 'keycap' }, text);

export function Footer() {
  const hotkey = h('span', { class: 'footer-hotkey' });
  const element = h(
    'footer',
    { class: 'footer' },
    h(
      'div',
      { class: 'hints' },
      h('span', { class: 'hint' }, 'click /', cap('\u23ce'), 'paste'),
      h('span', { class: 'hint' }, cap(`${MOD}\u23ce`), 'speak'),
      h('span', { class: 'hint' }, cap('esc'), 'hide'),
    ),
    h('div', { class: 'dictate-hint' }, hotkey, 'dictate'),
  );
  return {
    element,
    update({ dictateHotkey }) {
      hotkey.textContent = dictateHotkey ?? '';
    },
  };
}
