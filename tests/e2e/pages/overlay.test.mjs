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
