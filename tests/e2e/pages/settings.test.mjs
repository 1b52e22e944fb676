// The Settings sheet in Chromium against the real core: a model download's progress, and a hotkey
// changed and shown.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { TINY_MODEL, TOKENIZER_JSON, screenshot, screenshotDir, start } from './harness.mjs';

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

// The relative luminance of an sRGB colour and the contrast ratio of two, as WCAG 2 measures them.
const luminance = ([r, g, b]) => {
  const linear = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
};
const contrast = (a, b) => (Math.max(luminance(a), luminance(b)) + 0.05) / (Math.min(luminance(a), luminance(b)) + 0.05);

// The pixels of a screenshot as [r, g, b] rows, decoded by the browser itself in a page of its own.
async function pixelsOf(png) {
  const scratch = await session.context.newPage();
  const { width, rows } = await scratch.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return { width: image.width, rows: Array.from(context.getImageData(0, 0, image.width, image.height).data) };
  }, png.toString('base64'));
  await scratch.close();
  return { width, at: (x, y) => rows.slice((y * width + x) * 4, (y * width + x) * 4 + 3) };
}

// A piece of a screenshot holding text: its commonest colour, the background, and the contrast of
// the pixel that stands out from it most, the text's own colour.
function legibility(pixels, { left, top, right, bottom }) {
  const counts = new Map();
  for (let y = top; y < bottom; y += 1) {
    for (let x = left; x < right; x += 1) {
      const key = pixels.at(x, y).join(',');
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  const colours = [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([key]) => key.split(',').map(Number));
  const background = colours[0];
  return { background, contrast: Math.max(...colours.map((colour) => contrast(colour, background))) };
}

// A background at most this luminous is dark.
const DARK = 0.05;

test('the Voice drop-down and the list it opens are dark, and their text reads on them', async () => {
  if (!(await page.isVisible('.settings'))) await page.click('.gear');
  const select = page.locator('.voice-select');
  await select.waitFor();
  await page.mouse.move(5, 590);
  mkdirSync(screenshotDir, { recursive: true });
  const closed = await select.screenshot({ path: `${screenshotDir}/pages-voice-closed.png` });
  const face = await pixelsOf(closed);
  const box = await select.boundingBox();
  // The chosen voice's name, left of the arrow and inside the border.
  const name = legibility(face, { left: 3, top: 3, right: Math.floor((box.width * 3) / 5), bottom: Math.floor(box.height) - 3 });
  assert.ok(luminance(name.background) <= DARK, `the closed drop-down's background ${name.background}`);
  assert.ok(name.contrast >= 4.5, `the closed drop-down's text contrast ${name.contrast}`);

  // The open list is where the page's shot changes when it opens.
  const shut = await pixelsOf(await page.screenshot());
  await select.click();
  await page.waitForTimeout(500);
  const shot = await page.screenshot({ path: `${screenshotDir}/pages-voice-open.png` });
  const open = await pixelsOf(shot);
  const viewport = page.viewportSize();
  const list = { left: viewport.width, top: viewport.height, right: 0, bottom: 0 };
  for (let y = Math.ceil(box.y + box.height) + 1; y < viewport.height; y += 1) {
    for (let x = 0; x < viewport.width; x += 1) {
      if (shut.at(x, y).some((channel, i) => Math.abs(channel - open.at(x, y)[i]) > 8)) {
        Object.assign(list, { left: Math.min(list.left, x), top: Math.min(list.top, y), right: Math.max(list.right, x + 1), bottom: Math.max(list.bottom, y + 1) });
      }
    }
  }
  await page.keyboard.press('Escape');
  assert.ok(list.right - list.left > 40 && list.bottom - list.top > 40, `no list opened: ${JSON.stringify(list)}`);
  const items = legibility(open, { left: list.left + 4, top: list.top + 4, right: list.right - 4, bottom: list.bottom - 4 });
  assert.ok(luminance(items.background) <= DARK, `the open list's background ${items.background}`);
  assert.ok(items.contrast >= 4.5, `the open list's text contrast ${items.contrast}`);
});
