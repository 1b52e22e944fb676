// The main page in Chromium with 5,000 clips in the store: from the first list answer to the
// painted list, and from a keystroke in the search box to the filtered list painted. Prints
// FIGURE page_first_list_ms and FIGURE page_keystroke_ms (medians).
import { start } from '../../tests/e2e/pages/harness.mjs';

const LOADS = 9;
// Typed twice into an empty box. The newest 200 seeded clips are numbers 4800 to 4999, so the
// list keeps all rows up to "number 4", then narrows to 100, 10 and one row.
const WORD = 'number 4917 about the qu';
const ROUNDS = 2;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// In the page: the time the list_clips answer arrives, and the end of the first frame that paints
// rows; the time of each keydown, and the end of the frame after it. A frame's animation callbacks
// run before its layout and paint, so a task queued from one runs once that frame is painted.
function instrument() {
  const bench = { answered: null, painted: null, keys: [], typing: false };
  window.__bench = bench;
  const afterPaint = (done) => requestAnimationFrame(() => setTimeout(done, 0));
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const listIds = new Set();
      const send = this.send.bind(this);
      this.send = (text) => {
        const message = JSON.parse(text);
        if (message.cmd === 'list_clips') listIds.add(message.id);
        send(text);
      };
      this.addEventListener('message', (event) => {
        const message = JSON.parse(event.data);
        if (!listIds.has(message.id) || bench.answered !== null) return;
        bench.answered = performance.now();
        // Checked at the start of each frame: the first one that finds rows paints them.
        const wait = () => {
          if (document.querySelector('.row')) setTimeout(() => (bench.painted = performance.now()), 0);
          else requestAnimationFrame(wait);
        };
        requestAnimationFrame(wait);
      });
    }
  };
  // Only the keys the benchmark types count: clearing the box sends keys of its own.
  window.addEventListener('keydown', () => {
    if (!bench.typing) return;
    const t0 = performance.now();
    afterPaint(() => bench.keys.push(performance.now() - t0));
  }, true);
}

const session = await start();
try {
  await session.host.send({ op: 'seed', count: 5000 });
  // The first page lets the browser in (the entry cookie); the measured one is a page of its own.
  const entry = await session.openMain();
  await entry.close();
  const page = await session.context.newPage();
  await page.addInitScript(instrument);
  const loads = [];
  for (let i = 0; i < LOADS; i += 1) {
    await page.goto(session.mainUrl);
    await page.waitForFunction(() => window.__bench?.painted !== null, null, { timeout: 30_000 });
    loads.push(await page.evaluate(() => window.__bench.painted - window.__bench.answered));
  }
  await page.focus('.search-input');
  let pressed = 0;
  for (let round = 0; round < ROUNDS; round += 1) {
    await page.evaluate(() => (window.__bench.typing = false));
    await page.fill('.search-input', '');
    await page.evaluate(() => (window.__bench.typing = true));
    for (const key of WORD) {
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      pressed += 1;
      await page.waitForFunction((n) => window.__bench.keys.length >= n, pressed);
    }
  }
  const keys = await page.evaluate(() => window.__bench.keys);
  if (keys.length !== pressed) throw new Error(`${keys.length} keydowns measured for ${pressed} keys pressed`);
  console.log(`FIGURE page_first_list_ms ${median(loads).toFixed(1)} ms`);
  console.log(`FIGURE page_keystroke_ms ${median(keys).toFixed(1)} ms`);
} finally {
  await session.close();
}
