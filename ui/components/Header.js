// The card's header: logo, title, the gear and close buttons. It is the window's drag region.
import { h } from '../lib/dom.js';
import { LogoMark } from './icons.js';

export function Header({ onToggleSettings, onClose }) {
  const gear = h('button', { class: 'header-button gear', type: 'button', 'aria-label': 'Settings', title: 'Shortcuts', onClick: onToggleSettings }, '\u2699');
  const element = h(
    'header',
    { class: 'header', 'data-drag-region': true },
    h('div', { class: 'brand' }, LogoMark(), h('span', { class: 'title' }, 'Talvine')),
    h(
      'div',
      { class: 'header-buttons' },
      gear,
      h('button', { class: 'header-button', type: 'button', 'aria-label': 'Close', title: 'Close', onClick: onClose }, '\u2715'),
    ),
  );
  return {
    element,
    update({ settingsOpen }) {
      gear.classList.toggle('active', settingsOpen);
    },
  };
}
