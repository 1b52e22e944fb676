// The Settings sheet in Chromium against the real core: a model download's progress, and a hotkey
// changed and shown.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { TINY_MODEL, TOKENIZER_JSON, screenshot, start } from './harness.mjs';

// The model host: the embedding model's files, sent in pieces once the test lets them go.
let release;
const released = new Promise((resolve) => {
  release = resolve;
});
const files = { '/embed-text/model.onnx': readFileSync(TINY_MODEL), '/embed-text/tokenizer.json': Buffer.from(TOKENIZER_JSON) };
const server = createServer(async (request, response) => {
  const body = files[request.url];
  if (!body) {
    response.writeHead(404).end();
    return;
  }
  await released;
  response.writeHead(200, { 'content-length': body.length, 'content-type': 'application/octet-stream' });
  const pieces = 8;
  for (let i = 0; i < pieces; i += 1) {
    response.write(body.subarray(Math.floor((i * body.length) / pieces), Math.floor(((i + 1) * body.length) / pieces)));
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  response.end();
});

let session;
let page;

before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  session = await start({ modelHost: `http://127.0.0.1:${server.address().port}` });
  page = await session.openMain();
});

after(async () => {
  await session?.close();
  server.close();
});

test('a model download shows its progress while the sheet is open', async () => {
  await page.click('.gear');
  await page.waitForSelector('.settings');
  // The sheet's three subscriptions are made one after another when it opens.
  await page.waitForTimeout(300);
  release();
  await page.waitForSelector('.progress-row', { timeout: 15_000 });
  const line = await page.textContent('.progress-row .progress-line');
  assert.match(line, /^Downloading Asset\u2026\d{1,3}%$/);
  await page.waitForFunction(() => {
    const pct = document.querySelector('.progress-pct');
    return pct && Number.parseInt(pct.textContent, 10) > 0;
  }, null, { timeout: 15_000 });
  await page.locator('.progress-row').scrollIntoViewIfNeeded();
  await screenshot(page, 'pages-settings.png');
  await page.waitForSelector('.progress-row', { state: 'detached', timeout: 20_000 });
});

test('Escape closes the sheet, and the page keeps what it showed', async () => {
  await page.keyboard.press('Escape');
  await page.waitForSelector('.settings', { state: 'detached' });
  assert.equal(await page.isVisible('.search-input'), true);
});

test('a hotkey captured in the sheet is set and shown', async () => {
  await page.click('.gear');
  const chip = page.locator('.hotkey-card').nth(2).locator('.combo-chip');
  await chip.click();
  assert.equal(await chip.textContent(), 'press combo\u2026');
  await page.keyboard.press('Control+Alt+KeyJ');
  await page.waitForFunction(() => document.querySelectorAll('.combo-chip')[2].textContent === '\u2303\u2325J');
  await chip.click();
  await page.keyboard.press('Alt+KeyD');
  await page.waitForSelector('.row-error:not([hidden])');
  assert.equal(await page.textContent('.hotkey-card:nth-child(3) .row-error'), "Combo already bound to 'dictate'");
  assert.equal(await chip.textContent(), 'press combo\u2026', 'a refused combo keeps the row capturing');
  await page.keyboard.press('Escape');
  assert.equal(await chip.textContent(), '\u2303\u2325J');
});
