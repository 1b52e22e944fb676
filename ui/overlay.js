// The dictation overlay: a pill under the tray icon with the running text. It only follows two
// events and decides nothing itself.
import { listen } from './lib/event.js';
import { showText } from './lib/overlay-text.js';
import { trimSpace } from './lib/whitespace.js';

const tail = document.getElementById('tail');
const pill = document.getElementById('pill');
const text = document.getElementById('text');

const LISTENING = 'Listening\u2026';

function show(value) {
  showText(text, value);
  pill.scrollTop = pill.scrollHeight;
}

function onStart({ payload }) {
  const start = payload ?? {};
  document.body.classList.toggle('dual', start.dual === true);
  if (typeof start.tail_offset === 'number') tail.style.left = `${start.tail_offset}px`;
  if (typeof start.pill_offset === 'number') pill.style.left = `${start.pill_offset}px`;
  show(LISTENING);
}

function onInterim({ payload }) {
  const running = typeof payload?.text === 'string' ? trimSpace(payload.text) : '';
  show(running === '' ? LISTENING : running);
}

(async () => {
  await listen('dictation:start', onStart);
  await listen('dictation:interim', onInterim);
})().catch((error) => console.warn('[talvine] overlay subscription failed', error));
