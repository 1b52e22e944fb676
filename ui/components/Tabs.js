// The four tabs with their counts.
import { h } from '../lib/dom.js';
import { TAB_ORDER } from '../lib/keys.js';

const LABELS = { clips: 'Clips', dictations: 'Dictations', pinned: 'Pinned', all: 'All' };

export function Tabs({ onChange }) {
  const buttons = new Map();
  const counts = new Map();
  for (const tab of TAB_ORDER) {
    const count = h('span', { class: 'tab-count' }, '0');
    counts.set(tab, count);
    buttons.set(tab, h('button', { class: 'tab', type: 'button', role: 'tab', onClick: () => onChange(tab) }, LABELS[tab], count));
  }
  const element = h('nav', { class: 'tabs', role: 'tablist' }, ...buttons.values());
  return {
    element,
    update({ current, counts: values }) {
      for (const tab of TAB_ORDER) {
        const selected = tab === current;
        buttons.get(tab).classList.toggle('current', selected);
        buttons.get(tab).setAttribute('aria-selected', String(selected));
        const text = String(values[tab]);
        if (counts.get(tab).textContent !== text) counts.get(tab).textContent = text;
      }
    },
  };
}
