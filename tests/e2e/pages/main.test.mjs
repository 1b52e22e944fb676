// The main window's page in Chromium against the real core: clips the clipboard monitor stores,
// the blocked-secret notice, search by words and by meaning, and the row actions.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { rowTexts, screenshot, start } from './harness.mjs';

let session;
let page;

before(async () => {
  session = await start({ embedder: true });
  page = await session.openMain();
});

after(async () => {
  await session?.close();
});

async function copy(text) {
  await session.host.send({ op: 'copy', text });
}

async function firstRowIs(text) {
  await page.waitForFunction((wanted) => document.querySelector('.row .row-text')?.textContent === wanted, text, { timeout: 10_000 });
}

test('a copied text appears at the top, shown as text', async () => {
  await copy('the quick brown fox');
  await firstRowIs('the quick brown fox');
  const markup = '<b>hello</b> <img src=x onerror=alert(1)> world';
  await copy(markup);
  await firstRowIs(markup);
  assert.equal(await page.evaluate(() => document.querySelector('.row-text b, .row-text img') === null), true);
  assert.deepEqual(await rowTexts(page), [markup, 'the quick brown fox']);
  assert.equal(await page.textContent('.tab.current .tab-count'), '2');
});

test('a card number is not stored and the notice says so', async () => {
  await copy('4111 1111 1111 1111');
  await page.waitForSelector('.toast:not([hidden])');
  assert.equal(await page.textContent('.toast'), 'Card number skipped \u2014 not saved');
  assert.equal((await rowTexts(page)).includes('4111 1111 1111 1111'), false);
});

// The search by meaning runs too: the queries are ones whose tiny-model scores against the other
// rows stay below the page's minimum (tests/fixtures/make_tiny_embed.py), and each answer is
// awaited before the rows are read.
async function searchFor(query) {
  await page.fill('.search-input', query);
  // On for the pause before the call at least, then off with the answer.
  await page.waitForSelector('.searching', { state: 'visible' });
  await page.waitForSelector('.searching', { state: 'hidden', timeout: 15_000 });
}

test('search by words filters in the page, and emptying it brings every row back', async () => {
  await searchFor('BROWN');
  await page.waitForFunction(() => document.querySelectorAll('.row').length === 1);
  assert.deepEqual(await rowTexts(page), ['the quick brown fox']);
  await searchFor('cafe cafe cafe');
  await page.waitForSelector('.empty:not([hidden])');
  assert.equal(await page.textContent('.empty'), 'Copy something \u2014 it shows up here.');
  assert.equal(await page.textContent('.tab.current .tab-count'), '2', 'counts do not follow the query');
  await page.fill('.search-input', '');
  await page.waitForFunction(() => document.querySelectorAll('.row').length === 2);
});

test('the keyboard moves the selection and switches tabs from the search box', async () => {
  await page.focus('.search-input');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.querySelectorAll('.row')[1]?.classList.contains('selected'));
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('.tab.current'), 'Dictations0');
  await page.keyboard.press('Control+4');
  assert.match(await page.textContent('.tab.current'), /^All/);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.match(await page.textContent('.tab.current'), /^Clips/);
});

test('search by meaning finds a row no word of the query is in', async () => {
  await copy('lazy dog');
  await firstRowIs('lazy dog');
  await page.fill('.search-input', 'dog lazy');
  await page.waitForFunction(() => [...document.querySelectorAll('.row .row-text')].some((row) => row.textContent === 'lazy dog'), null, { timeout: 15_000 });
  assert.equal(await page.isVisible('.searching'), false);
  await page.fill('.search-input', '');
});

test('pin, delete and paste reach the core and the list follows', async () => {
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('.row').length >= 2);
  const texts = await rowTexts(page);
  await page.hover('.slot:nth-of-type(3) .row');
  await page.keyboard.press('Control+p');
  await page.waitForSelector('.row .star');
  assert.equal(await page.textContent('.tab:nth-child(3) .tab-count'), '1');
  await page.keyboard.press('Control+Backspace');
  await page.waitForFunction((n) => document.querySelectorAll('.row').length === n - 1, texts.length);
  const before = (await session.host.send({ op: 'pasteboard' })).writes;
  await page.keyboard.press('Enter');
  for (let i = 0; i < 50 && (await session.host.send({ op: 'pasteboard' })).writes === before; i += 1) await page.waitForTimeout(100);
  assert.ok((await session.host.send({ op: 'pasteboard' })).writes > before, 'the paste reached the pasteboard');
});

// Outside JSON nests at most 128 levels: a page's message text nested deeper, sent past the
// bridge's own JSON.stringify, is refused with the reason, and the core answers on.
test('arguments nested past the bound are refused with their reason', async () => {
  const answers = await page.evaluate(async () => {
    const socket = new WebSocket(`ws://${location.host}/.talvine/bridge?window=main`);
    await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
    const replies = new Map();
    socket.onmessage = (message) => { const data = JSON.parse(message.data); replies.get(data.id)?.(data); };
    const call = (id, cmd, args) => new Promise((resolve) => { replies.set(id, resolve); socket.send(JSON.stringify({ id, cmd, args })); });
    const deep = (open, close) => open.repeat(100000) + '1' + close.repeat(100000);
    const answers = [
      await call(1, 'plugin:event|listen', deep('[', ']')),
      await call(2, 'speak_text', `{"text":"hi","more":${deep('{"a":', '}')}}`),
      await call(3, 'tts_stop', '{}'),
    ];
    socket.close();
    return answers;
  });
  assert.deepEqual(answers, [
    { id: 1, error: 'invalid args for command `plugin:event|listen`: JSON nested deeper than 128 levels' },
    { id: 2, error: 'invalid args `text` for command `speak_text`: JSON nested deeper than 128 levels' },
    { id: 3, value: null },
  ]);
});

// The rows' texts come from other applications: each takes its own direction, and its direction
// marks stay inside it.
test('each row\'s text and source take their own direction', async () => {
  const clip = (id, text, source) => ({
    id, kind: 'text', text, source_app: source, ts: Date.now(), pinned: false, char_count: text.length,
    image_width: null, image_height: null, image_bytes: null,
  });
  for (const record of [clip('bidi-1', 'start \u202Ereversed tail', '\u202Eapp'), clip('bidi-2', '\u05e9\u05dc\u05d5\u05dd, hello.', '\u05d3\u05e4\u05d3\u05e4\u05df')]) {
    await session.host.send({ op: 'emit', event: 'clipboard:new', payload: record });
  }
  await firstRowIs('\u05e9\u05dc\u05d5\u05dd, hello.');
  const laid = await page.evaluate(() => [...document.querySelectorAll('.row')].slice(0, 3).map((row) => {
    const text = row.querySelector('.row-text');
    const meta = row.querySelector('.meta');
    const first = document.createRange();
    first.setStart(text.firstChild, 0);
    first.setEnd(text.firstChild, 1);
    const box = text.getBoundingClientRect();
    const glyph = first.getBoundingClientRect();
    return {
      text: getComputedStyle(text).direction,
      meta: getComputedStyle(meta).direction,
      isolated: [text, meta].every((element) => getComputedStyle(element).unicodeBidi === 'isolate'),
      firstAtRight: box.right - glyph.right < 2,
      badgeLeftOfTime: row.querySelector('.badge').getBoundingClientRect().right < row.querySelector('.time').getBoundingClientRect().left,
    };
  }));
  assert.deepEqual(laid, [
    { text: 'rtl', meta: 'rtl', isolated: true, firstAtRight: true, badgeLeftOfTime: true },
    { text: 'ltr', meta: 'ltr', isolated: true, firstAtRight: false, badgeLeftOfTime: true },
    { text: 'ltr', meta: 'ltr', isolated: true, firstAtRight: false, badgeLeftOfTime: true },
  ]);
});

test('a row\'s time is current whenever the panel is shown and moves while it stays open', async () => {
  // A page of its own on a clock the test moves; the core stamps the row with the true time.
  const clocked = await session.context.newPage();
  await clocked.clock.install({ time: Date.now() });
  await clocked.goto(session.mainUrl);
  await clocked.waitForSelector('.card-root');
  await clocked.waitForTimeout(300);
  const text = 'copied as the clock starts';
  await copy(text);
  await clocked.waitForFunction((wanted) => document.querySelector('.row .row-text')?.textContent === wanted, text, { timeout: 10_000 });
  const time = () => clocked.textContent('.row .time');

  // The page's clock set just past the row's stamp, and the panel open for four and a half
  // minutes: the time moves with the clock, read at the last minute's refresh.
  await clocked.clock.setSystemTime(Date.now() + 1_000);
  await clocked.clock.runFor(270_000);
  assert.match(await time(), /^[34]m$/);

  // Two hours on with no timer run, as while the panel was hidden: shown, it reads its age.
  await clocked.clock.setSystemTime((await clocked.evaluate(() => Date.now())) + 2 * 3_600_000);
  await session.host.send({ op: 'show' });
  await clocked.waitForFunction(() => document.querySelector('.row .time')?.textContent === '2h', null, { timeout: 5_000 });
  await clocked.close();
});

test('the main window as it looks', async () => {
  await page.fill('.search-input', '');
  await screenshot(page, 'pages-main.png');
  assert.deepEqual(page.warnings.filter((w) => w.startsWith('page error')), []);
});
