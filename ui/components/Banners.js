// The banners between the header and the search box: accessibility, database reset, update.
import { h } from '../lib/dom.js';

function AccessibilityBanner({ onGrant, onRecheck }) {
  return h(
    'div',
    { class: 'banner banner-access', role: 'status' },
    h('span', { class: 'banner-text' }, 'Talvine needs Accessibility access to paste and run global shortcuts.'),
    h('button', { class: 'banner-button', type: 'button', onClick: onGrant }, 'Open Settings'),
    h('button', { class: 'banner-recheck', type: 'button', title: 'Re-check after granting', 'aria-label': 'Re-check after granting', onClick: onRecheck }, '\u21ba'),
  );
}

function DbResetBanner({ onDismiss }) {
  return h(
    'div',
    { class: 'banner banner-reset', role: 'status' },
    h('span', { class: 'banner-text' }, 'Your local history couldn\u2019t be unlocked and was reset. This usually means the app\u2019s keychain key was removed.'),
    h('button', { class: 'banner-button', type: 'button', onClick: onDismiss }, 'Dismiss'),
  );
}

function UpdateBanner({ version, installing, onInstall }) {
  return h(
    'div',
    { class: 'banner banner-update', role: 'status' },
    h('span', { class: 'banner-text' }, `Talvine ${version} is available.`),
    h('button', { class: 'banner-button', type: 'button', disabled: installing, onClick: onInstall }, installing ? 'Installing\u2026' : 'Update & restart'),
  );
}

export function Banners(handlers) {
  const element = h('div', { class: 'banners' });
  let shown = '';
  return {
    element,
    update({ accessibilityOk, dbReset, update, updating }) {
      const key = JSON.stringify([accessibilityOk, dbReset, update?.version ?? null, updating]);
      if (key === shown) return;
      shown = key;
      element.replaceChildren(
        ...[
          !accessibilityOk && AccessibilityBanner(handlers),
          dbReset && DbResetBanner(handlers),
          update && UpdateBanner({ version: update.version, installing: updating, onInstall: handlers.onInstall }),
        ].filter(Boolean),
      );
    },
  };
}
