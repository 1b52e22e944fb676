// The main page from the keyboard, in Chromium against the real core: what the Settings sheet
// covers, which buttons Tab reaches, whose Enter it is, and the selected row after a tab switch.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { start } from './harness.mjs';

const CLIPS = 150;

let session;
let page;

before(async () => {
  session = await start();
  await session.host.send({ op: 'seed', count: CLIPS });
  page = await session.openMain();
});

// Each test starts on a freshly loaded page.
async function fresh() {
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('.row').length > 0);
  // Every key press as the page left it: a key the page acted on has its default prevented.
  await page.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (event) => window.__keys.push({ key: event.key, prevented: event.defaultPrevented }));
  });
}

after(async () => {
  await session?.close();
});

const lastKey = () => page.evaluate(() => window.__keys.at(-1));
const clipCount = () => page.textContent('.tab:nth-child(1) .tab-count');
const focused = () => page.evaluate(() => {
  const element = document.activeElement;
  if (!element || element === document.body) return 'nowhere';
  const row = element.closest('.row');
  const where = element.closest('.sheet') ? 'sheet' : 'card';
  return `${where}:${element.getAttribute('aria-label') ?? element.textContent}${row ? `@${row.dataset.id}` : ''}`;
});

test('under the open Settings sheet nothing takes the focus or a key, and the focus comes back on closing', async () => {
  await fresh();
  await page.focus('.gear');
  await page.keyboard.press('Space');
  await page.waitForSelector('.settings');
  assert.match(await focused(), /^sheet:/, 'the focus moved into the sheet');
  // Past the sheet's last control the focus leaves the page, and comes back to the sheet.
  for (let i = 0; i < 25; i += 1) {
    await page.keyboard.press('Tab');
    assert.doesNotMatch(await focused(), /^card:/, `Tab ${i + 1} reaches no covered control`);
  }
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.type('typed');
  await page.keyboard.press('Space');
  assert.equal(await page.inputValue('.search-input'), '', 'the covered search box took no text');
  assert.equal(await clipCount(), String(CLIPS), 'no covered button was pressed');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.settings', { state: 'detached' });
  assert.equal(await focused(), 'card:Settings', 'the focus is back on the gear');
  assert.equal(await page.evaluate(() => [...document.querySelector('.card-root').children].some((part) => part.inert)), false);
});

test('Tab reaches the selected row\'s actions and no other row\'s', async () => {
  await fresh();
  await page.focus('.search-input');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.querySelectorAll('.row')[1]?.classList.contains('selected'));
  const selected = await page.getAttribute('.row.selected', 'data-id');
  const reached = [];
  for (let i = 0; i < 30; i += 1) {
    await page.keyboard.press('Tab');
    const where = await focused();
    if (where.includes('@')) reached.push(where);
  }
  assert.ok(reached.length > 0, 'the selected row\'s actions are reachable');
  assert.deepEqual(reached.filter((where) => !where.endsWith(`@${selected}`)), [], 'only the selected row\'s');
});

test('a focused button takes its own Enter, and Enter while an input method composes does nothing', async () => {
  await fresh();
  await page.focus('.tab:nth-child(2)');
  await page.keyboard.press('Enter');
  assert.match(await page.textContent('.tab.current'), /^Dictations/, 'Enter pressed the tab');
  assert.equal((await lastKey()).prevented, false, 'and did not paste');
  await page.keyboard.press('Control+1');
  await page.waitForFunction(() => document.querySelector('.row.selected'));

  await page.focus('.gear');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.settings');
  assert.equal((await lastKey()).prevented, false);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.settings', { state: 'detached' });

  const id = await page.getAttribute('.row.selected', 'data-id');
  await page.focus('.row.selected .icon-button[aria-label^="Pin"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction((wanted) => document.querySelector(`.row[data-id="${wanted}"] .star`), id);
  assert.equal((await lastKey()).prevented, false);
  assert.equal(await page.textContent('.tab:nth-child(3) .tab-count'), '1', 'Enter pinned the row once');

  // Enter in the search field pastes, but not while it is the key that ends a composition.
  const unhandled = await page.evaluate(() => {
    const input = document.querySelector('.search-input');
    input.focus();
    const press = (init, keyCode) => {
      const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init });
      if (keyCode !== undefined) Object.defineProperty(event, 'keyCode', { value: keyCode });
      return input.dispatchEvent(event);
    };
    return [press({ isComposing: true }), press({}, 229), press({ isComposing: true, ctrlKey: true })];
  });
  assert.deepEqual(unhandled, [true, true, true]);
  await page.keyboard.press('Enter');
  assert.equal((await lastKey()).prevented, true, 'a plain Enter in the search field still pastes');
});

// Clips are one line and dictations three, so the same index sits far lower on the Dictations tab,
// past the rows drawn so far.
test('after a tab switch the selected row is in view', async () => {
  await fresh();
  const now = Date.now();
  const long = 'a dictation long enough to fill all three lines of its row in the list, and then some more words after that, and more so that it surely takes three lines';
  const append = (i) => session.host.send({
    op: 'emit',
    event: 'dictation:appended',
    payload: { id: `d${i}`, text: `${long} ${i}`, duration_ms: 1200, ts: now - (CLIPS - i) * 1000, pinned: false, edited: false, char_count: 120 },
  });
  // The page subscribes after its first rows show; an event before that is lost, so the first
  // dictation goes again until it is heard (the same id twice is one row).
  const dictationCount = () => page.textContent('.tab:nth-child(2) .tab-count');
  for (let tries = 0; tries < 50 && (await dictationCount()) !== '1'; tries += 1) {
    await append(0);
    await page.waitForTimeout(100);
  }
  for (let i = 1; i < CLIPS; i += 1) await append(i);
  await page.waitForFunction((n) => document.querySelector('.tab:nth-child(2) .tab-count').textContent === String(n), CLIPS);
  const inView = () => page.evaluate(() => {
    const row = document.querySelector('.row.selected')?.getBoundingClientRect();
    const list = document.querySelector('.list').getBoundingClientRect();
    return row ? { top: row.top - list.top, bottom: list.bottom - row.bottom } : null;
  });
  await page.focus('.search-input');
  for (let i = 0; i < CLIPS - 10; i += 1) await page.keyboard.press('ArrowDown');
  for (const tab of ['ArrowRight', 'ArrowLeft', 'ArrowRight']) {
    await page.keyboard.press(tab);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const shown = await inView();
    assert.ok(shown && shown.top >= 0 && shown.bottom >= 0, `the selected row after ${tab} is in view: ${JSON.stringify(shown)}`);
  }
});
