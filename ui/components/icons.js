// The row actions' icons and the logo, drawn on a 24-unit grid in the button's text colour.
import { svg } from '../lib/dom.js';

function icon(...shapes) {
  return svg(
    'svg',
    {
      class: 'icon', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.7',
      'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true',
    },
    ...shapes,
  );
}

export function speakerIcon() {
  return icon(svg('path', { d: 'M4 9.5v5h3.5L12 18.5v-13L7.5 9.5H4z' }), svg('path', { d: 'M15.5 9a4.2 4.2 0 0 1 0 6' }));
}

export function starIcon(filled) {
  return icon(
    svg('path', {
      d: 'M12 3.6l2.6 5.3 5.8.8-4.2 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.2-4.1 5.8-.8z',
      fill: filled ? 'currentColor' : 'none',
    }),
  );
}

export function binIcon() {
  return icon(
    svg('path', { d: 'M4.5 7h15' }),
    svg('path', { d: 'M9.5 7V4.8h5V7' }),
    svg('path', { d: 'M6.5 7l.9 12.2h9.2L17.5 7' }),
    svg('path', { d: 'M10.2 10.5v5.5M13.8 10.5v5.5' }),
  );
}

// A rounded square in the accent colour with a sound wave across it.
export function LogoMark() {
  return svg(
    'svg',
    { class: 'logo', viewBox: '0 0 24 24', 'aria-hidden': 'true' },
    svg('defs', null, svg('linearGradient', { id: 'logo-fill', x1: '0', y1: '0', x2: '1', y2: '1' },
      svg('stop', { offset: '0', 'stop-color': '#8e9bff' }),
      svg('stop', { offset: '1', 'stop-color': '#5b6bf0' }))),
    svg('rect', { x: '1', y: '1', width: '22', height: '22', rx: '6', fill: 'url(#logo-fill)' }),
    svg('path', {
      d: 'M6 12h1.5M9 9v6M12 6.5v11M15 9v6M18 12h-1.5', stroke: '#fff', 'stroke-width': '1.8',
      'stroke-linecap': 'round', fill: 'none',
    }),
  );
}
