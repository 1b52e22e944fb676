// The overlay page in Chromium, driven by the events the core broadcasts.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { screenshot, start } from './harness.mjs';

let session;
let page;

before(async () => {
  session = await start();
  page = await session.openOverlay();
  // Both subscriptions are in place once an event reaches the page.
  await page.waitForFunction(() => performance.getEntriesByType('resource').length >= 0);
});

after(async () => {
  await session?.close();
});

const emit = (event, payload) => session.host.send({ op: 'emit', event, payload });
const shown = () => page.evaluate(() => ({
  html: document.getElementById('text').innerHTML,
  tail: document.getElementById('tail').style.left,
  pill: document.getElementById('pill').style.left,
  dual: document.body.classList.contains('dual'),
}));

async function until(check) {
  await page.waitForFunction(check, null, { timeout: 10_000 });
}

test('a dictation start places the pill and the running text replaces its content', async () => {
  // The overlay subscribes at load; retry the start until it is heard.
  for (let i = 0; i < 50; i += 1) {
    await emit('dictation:start', { pill_offset: 8, tail_offset: 20 });
    if ((await shown()).tail === '20px') break;
    await page.waitForTimeout(100);
  }
  assert.deepEqual(await shown(), { html: 'Listening\u2026<span class="caret"></span>', tail: '20px', pill: '8px', dual: false });
  await emit('dictation:interim', { text: '  <b>not bold</b> & more\nsecond line  ' });
  await until(() => document.getElementById('text').textContent.includes('second line'));
  const { html } = await shown();
  assert.equal(html, '&lt;b&gt;not bold&lt;/b&gt; &amp; more<br>second line<span class="caret"></span>');
  await screenshot(page, 'pages-overlay.png');
  await emit('dictation:interim', { text: '   ' });
  await until(() => document.getElementById('text').textContent === 'Listening\u2026');
});

test('only the boolean true selects the wide layout, and a start without offsets keeps them', async () => {
  await emit('dictation:start', { dual: 'true' });
  await emit('dictation:interim', { text: 'marker one' });
  await until(() => document.getElementById('text').textContent === 'marker one');
  assert.deepEqual(await shown(), { html: 'marker one<span class="caret"></span>', tail: '20px', pill: '8px', dual: false });
  await emit('dictation:start', { dual: true });
  await until(() => document.body.classList.contains('dual'));
  assert.equal((await shown()).html, 'Listening\u2026<span class="caret"></span>');
  await emit('dictation:start', { pill_offset: 218, tail_offset: 240 });
  await until(() => !document.body.classList.contains('dual'));
});

// Each word's characters, as drawn: one box per line the word is on.
const lineBoxes = () => page.evaluate(() => {
  const node = document.getElementById('text').firstChild;
  const words = [];
  const range = document.createRange();
  for (const match of node.data.matchAll(/\S+/g)) {
    range.setStart(node, match.index);
    range.setEnd(node, match.index + match[0].length);
    const tops = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
    words.push([match[0].length, tops.size]);
  }
  const pill = document.getElementById('pill').getBoundingClientRect();
  return { words, pillRight: pill.right, width: window.innerWidth };
});

test('the running text wraps between words, and breaks a word only when it alone is wider than the line', async () => {
  await emit('dictation:start', { pill_offset: 8, tail_offset: 20 });
  const words = 'transcript of a dictation that goes on for several lines without a single long word in it';
  await emit('dictation:interim', { text: `${words} ${words}` });
  await until(() => document.getElementById('text').textContent.startsWith('transcript'));
  const wrapped = await lineBoxes();
  assert.ok(wrapped.words.every(([, lines]) => lines === 1), `no word is broken: ${JSON.stringify(wrapped.words)}`);
  await emit('dictation:interim', { text: `short ${'x'.repeat(120)} end` });
  await until(() => document.getElementById('text').textContent.startsWith('short'));
  const long = await lineBoxes();
  assert.deepEqual(long.words.map(([, lines]) => lines > 1), [false, true, false], JSON.stringify(long.words));
  assert.ok(long.pillRight <= long.width, 'the long word stays inside the window');
});

test('white space is trimmed as Unicode defines it', async () => {
  await emit('dictation:start', {});
  await emit('dictation:interim', { text: '\u0085\u2028said\u3000\u0085' });
  await until(() => document.getElementById('text').textContent === 'said');
  await emit('dictation:interim', { text: '\u0085\u205f' });
  await until(() => document.getElementById('text').textContent === 'Listening\u2026');
});
