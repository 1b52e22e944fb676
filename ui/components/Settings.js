// The Settings sheet: voice and speed, the four hotkeys, the account, and on-device mode with its
// downloads. Built afresh at each opening; closing drops its state and its subscriptions.
import { h, replaceChildren } from '../lib/dom.js';
import { invoke, listen } from '../lib/event.js';
import { api } from '../lib/ipc.js';
import { captureCombo } from '../lib/combo.js';
import { percentText, withProgress, withoutProgress } from '../lib/progress.js';
import { GROUP_LABELS, GROUP_ORDER, VOICE_CATALOG, shownVoice } from '../lib/voices.js';

export const ACTION_LABELS = {
  popup: { label: 'Open popup', hint: 'Toggle this window' },
  dictate: { label: 'Dictate', hint: 'Hold to record speech-to-text' },
  read: { label: 'Read selection', hint: 'Read highlighted text aloud' },
  stop: { label: 'Stop reading', hint: 'Stop TTS playback' },
};
const ACTIONS = ['popup', 'dictate', 'read', 'stop'];

// While a row captures, the window holds the keyboard, so that a combo another program has
// grabbed still reaches the page and is refused by the core under the row.
async function holdKeyboard(value) {
  try {
    await invoke('plugin:window|set_keyboard_grab', { value });
  } catch {
    // The capture goes on without the grab.
  }
}

const section = (title, extra = '') => h('h2', { class: `section-heading ${extra}`.trim() }, title);
const texts = (label, hint) => h('div', { class: 'card-texts' }, h('div', { class: 'card-label' }, label), h('div', { class: 'card-hint' }, hint));

/**
 * @param {{hotkeys: import('../lib/types.js').HotkeyInfo[], signedIn: boolean, onSignIn: () => void,
 *   onSignOut: () => void, onChange: (info: import('../lib/types.js').HotkeyInfo) => void, onClose: () => void}} initial
 */
export function Settings(initial) {
  let props = initial;
  let open = true;
  const unlisten = [];
  const state = {
    voice: 'heart',
    speed: 1.0,
    capturing: null,
    errors: { popup: '', dictate: '', read: '', stop: '' },
    onDevice: null,
    assets: [],
    progress: new Map(),
  };

  // Playback.
  const voiceSelect = h(
    'select',
    { class: 'voice-select', 'aria-label': 'Voice' },
    GROUP_ORDER.map((group) =>
      h('optgroup', { label: GROUP_LABELS[group] },
        VOICE_CATALOG.filter((voice) => voice.group === group).map((voice) => h('option', { value: voice.id }, voice.name))),
    ),
  );
  voiceSelect.addEventListener('change', () => {
    const before = state.voice;
    const picked = voiceSelect.value;
    state.voice = picked;
    // A voice the core could not store is not shown as chosen.
    api.ttsSetVoice(picked).catch(() => {
      if (!open || state.voice !== picked) return;
      state.voice = before;
      drawPlayback();
    });
  });
  const speedValue = h('span', { class: 'speed-value' });
  const speedSlider = h('input', { class: 'speed-slider', type: 'range', min: '0.5', max: '3', step: '0.05', 'aria-label': 'Speed' });
  speedSlider.addEventListener('input', () => {
    state.speed = Number(speedSlider.value);
    speedValue.textContent = `${state.speed.toFixed(2)}\u00d7`;
  });
  const sendSpeed = () => api.ttsSetSpeed(Number(speedSlider.value)).catch(() => {});
  speedSlider.addEventListener('pointerup', sendSpeed);
  speedSlider.addEventListener('keyup', sendSpeed);

  function drawPlayback() {
    voiceSelect.value = shownVoice(state.voice).id;
    speedSlider.value = String(state.speed);
    speedValue.textContent = `${state.speed.toFixed(2)}\u00d7`;
  }

  // Shortcuts.
  const hotkeyRows = new Map();
  for (const action of ACTIONS) {
    const chip = h('button', { class: 'combo-chip', type: 'button' });
    chip.addEventListener('click', (event) => {
      event.stopPropagation();
      startCapture(action);
    });
    const reset = h('button', { class: 'reset-button', type: 'button', title: 'Reset to default', 'aria-label': 'Reset to default' }, '\u21ba');
    reset.addEventListener('click', () => {
      state.errors[action] = '';
      drawHotkeys();
      api.resetHotkey(action).then(
        (info) => props.onChange(info),
        (error) => showError(action, error),
      );
    });
    const error = h('div', { class: 'row-error', hidden: true });
    const row = h('div', { class: 'card hotkey-card' },
      h('div', { class: 'card-line' }, texts(ACTION_LABELS[action].label, ACTION_LABELS[action].hint), chip, reset), error);
    hotkeyRows.set(action, { row, chip, error });
  }

  function showError(action, error) {
    if (!open) return;
    state.errors[action] = typeof error === 'string' ? error : String(error);
    drawHotkeys();
  }

  function drawHotkeys() {
    for (const action of ACTIONS) {
      const { chip, error } = hotkeyRows.get(action);
      const capturing = state.capturing === action;
      const record = props.hotkeys.find((info) => info.action === action);
      chip.textContent = capturing ? 'press combo\u2026' : (record?.display ?? 'unbound');
      chip.classList.toggle('capturing', capturing);
      error.textContent = state.errors[action];
      error.hidden = state.errors[action] === '';
    }
  }

  function onCaptureKey(event) {
    event.preventDefault();
    event.stopImmediatePropagation();
    const action = state.capturing;
    const outcome = captureCombo(event);
    if (outcome.type === 'wait') return;
    if (outcome.type === 'cancel') {
      endCapture();
      return;
    }
    state.errors[action] = '';
    drawHotkeys();
    api.setHotkey(action, outcome.combo).then(
      (info) => {
        props.onChange(info);
        if (state.capturing === action) endCapture();
      },
      (error) => showError(action, error),
    );
  }

  function startCapture(action) {
    if (state.capturing === null) {
      window.addEventListener('keydown', onCaptureKey, true);
      holdKeyboard(true);
    }
    state.capturing = action;
    state.errors[action] = '';
    drawHotkeys();
  }

  function endCapture() {
    if (state.capturing === null) return;
    window.removeEventListener('keydown', onCaptureKey, true);
    holdKeyboard(false);
    state.capturing = null;
    drawHotkeys();
  }

  // Account.
  const account = h('div', { class: 'card account-card' });
  function drawAccount() {
    const { signedIn } = props;
    replaceChildren(
      account,
      h('div', { class: 'card-line' },
        h('span', { class: 'card-label' }, signedIn ? 'Signed in' : 'Not signed in'),
        signedIn
          ? h('button', { class: 'sign-out', type: 'button', onClick: () => props.onSignOut() }, 'Sign out')
          : h('button', { class: 'sign-in', type: 'button', onClick: () => props.onSignIn() }, 'Sign in')),
    );
  }

  // Advanced.
  const switchButton = h('button', { class: 'switch', type: 'button', role: 'switch', 'aria-label': 'Run dictation & read-aloud on-device' },
    h('span', { class: 'knob' }));
  switchButton.addEventListener('click', () => {
    const enabled = !(state.onDevice?.enabled ?? false);
    api.setOnDevice(enabled).then(() => open && refresh(), () => {});
  });
  const languageRow = h('div', { class: 'language-row' });
  const progressRows = h('div', { class: 'progress-rows' });
  const downloaded = h('div', { class: 'downloaded' });
  const advanced = h('div', { class: 'card advanced' },
    h('div', { class: 'card-line' },
      h('div', { class: 'card-texts' },
        h('div', { class: 'advanced-title' }, 'Run dictation & read-aloud on-device'),
        h('div', { class: 'advanced-description' },
          'Private mode \u2014 speech is transcribed and synthesized on this computer. Nothing leaves the device except your account sign-in. Downloads assets on first use.')),
      switchButton),
    languageRow, progressRows, downloaded);

  function pickLanguage(language) {
    const info = state.onDevice;
    if (!info) return;
    const before = info.language;
    state.onDevice = { ...info, language };
    drawAdvanced();
    // A language the core could not store is not shown as chosen.
    api.setOnDeviceLanguage(language).catch(() => {
      if (!open || state.onDevice?.language !== language) return;
      state.onDevice = { ...state.onDevice, language: before };
      drawAdvanced();
    });
  }

  function assetLabel(dir) {
    return state.assets.find((asset) => asset.dir === dir)?.label ?? 'Asset';
  }

  function drawAdvanced() {
    const enabled = state.onDevice?.enabled ?? false;
    switchButton.classList.toggle('on', enabled);
    switchButton.setAttribute('aria-checked', String(enabled));
    languageRow.hidden = !enabled;
    if (enabled) {
      const choice = (value, label) => h('button', {
        class: `language-choice${state.onDevice.language === value ? ' chosen' : ''}`, type: 'button', onClick: () => pickLanguage(value),
      }, label);
      replaceChildren(languageRow, h('span', { class: 'language-label' }, 'Language'),
        h('div', { class: 'language-group' }, choice('english', 'English'), choice('multilingual', 'Multilingual')));
    }
    replaceChildren(progressRows, [...state.progress].map(([dir, value]) =>
      h('div', { class: 'progress-row' },
        h('div', { class: 'progress-line' }, h('span', null, `Downloading ${assetLabel(dir)}\u2026`), h('span', { class: 'progress-pct' }, percentText(value))),
        h('div', { class: 'progress-track' }, h('div', { class: 'progress-fill', style: { width: `${Math.min(100, Math.max(0, value))}%` } })))));
    const present = state.assets.filter((asset) => asset.downloaded);
    downloaded.hidden = present.length === 0;
    replaceChildren(downloaded, present.length > 0 && h('div', { class: 'downloaded-heading' }, 'Downloaded assets'),
      present.map((asset) => h('div', { class: 'asset-row' },
        h('span', { class: 'asset-label' }, asset.label, h('span', { class: 'asset-size' }, ` \u00b7 ${asset.size_mb} MB`)),
        h('button', { class: 'asset-delete', type: 'button', onClick: () => api.deleteAsset(asset.dir).then(refresh, refresh) }, 'Delete'))));
  }

  function refresh() {
    if (!open) return;
    api.getOnDevice().then((info) => {
      if (!open) return;
      state.onDevice = info;
      drawAdvanced();
    }, () => {});
    api.listAssets().then((assets) => {
      if (!open) return;
      state.assets = assets;
      drawAdvanced();
    }, () => {});
  }

  const element = h('div', { class: 'settings' },
    h('div', { class: 'settings-top' }, h('span', { class: 'settings-title' }, 'Settings'),
      h('button', { class: 'done', type: 'button', onClick: () => props.onClose() }, 'Done')),
    section('Playback'),
    h('div', { class: 'cards' },
      h('div', { class: 'card voice-card' }, h('div', { class: 'card-line' }, texts('Voice', 'Used for the next read-aloud'), voiceSelect)),
      h('div', { class: 'card speed-card' }, h('div', { class: 'card-line' }, texts('Speed', 'Playback rate'), speedValue), speedSlider)),
    section('Shortcuts'),
    h('div', { class: 'cards' }, ACTIONS.map((action) => hotkeyRows.get(action).row)),
    h('p', { class: 'shortcuts-note' },
      'Click a combo, then press the new shortcut. Esc cancels. The desktop reserves some combos (Alt+Tab, Alt+F4, Super+L) \u2014 those will be rejected by the OS.'),
    section('Account', 'account-heading'),
    account,
    section('Advanced'),
    advanced);

  // Events heard while open, subscribed one after the other.
  const subscriptions = [
    ['model:progress', ({ payload }) => {
      state.progress = withProgress(state.progress, payload);
      drawAdvanced();
    }],
    ['model:done', ({ payload }) => {
      state.progress = withoutProgress(state.progress, payload.dir);
      drawAdvanced();
      refresh();
    }],
    ['model:error', ({ payload }) => {
      state.progress = withoutProgress(state.progress, payload.dir);
      drawAdvanced();
      refresh();
    }],
  ];
  (async () => {
    for (const [event, handler] of subscriptions) {
      const stop = await listen(event, handler);
      if (!open) {
        stop();
        return;
      }
      unlisten.push(stop);
    }
  })().catch((error) => console.warn('[talvine] settings subscription failed', error));

  api.getTtsSettings().then((settings) => {
    if (!open) return;
    state.voice = settings.voice;
    state.speed = settings.speed;
    drawPlayback();
  }, () => {});
  refresh();
  drawPlayback();
  drawHotkeys();
  drawAccount();
  drawAdvanced();

  return {
    element,
    capturing: () => state.capturing !== null,
    update(next) {
      props = next;
      drawHotkeys();
      drawAccount();
    },
    destroy() {
      open = false;
      endCapture();
      for (const stop of unlisten.splice(0)) stop();
    },
  };
}
