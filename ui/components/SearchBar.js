// The search box and the pending-search indicator.
import { h } from '../lib/dom.js';

export function SearchBar({ onChange }) {
  const input = h('input', {
    class: 'search-input', type: 'text', placeholder: 'Search clips and dictations\u2026', spellcheck: 'false',
    autocomplete: 'off', 'aria-label': 'Search',
  });
  input.addEventListener('input', () => onChange(input.value));
  const indicator = h('span', { class: 'searching', hidden: true }, 'searching\u2026');
  const element = h('div', { class: 'search' }, input, indicator);
  return {
    element,
    input,
    update({ searching }) {
      indicator.hidden = !searching;
    },
  };
}
