import assert from 'node:assert/strict';
import { test } from 'node:test';

import { relTime } from '../lib/format.js';
import { REFRESH_MS, whileShown } from '../lib/times.js';

// A clock the test moves by hand, with the interval timers the page would use.
function fakeClock(start) {
  let now = start;
  let next = 1;
  const timers = new Map();
  return {
    now: () => now,
    setInterval: (callback, ms) => {
      timers.set(next, { callback, ms, due: now + ms });
      return next++;
    },
    clearInterval: (id) => timers.delete(id),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.values()].filter((timer) => timer.due <= end).sort((a, b) => a.due - b.due)[0];
        if (!due) break;
        now = due.due;
        due.due += due.ms;
        due.callback();
      }
      now = end;
    },
    get pending() {
      return timers.size;
    },
  };
}

test('a row drawn ten minutes ago reads its age when the panel is shown and as it stays open', () => {
  const clock = fakeClock(1_700_000_000_000);
  const copied = clock.now();
  const drawn = [];
  const times = whileShown(() => drawn.push(relTime(copied, clock.now())), clock);
  times.shown();
  assert.deepEqual(drawn, ['just now']);
  clock.advance(REFRESH_MS);
  clock.advance(REFRESH_MS);
  assert.deepEqual(drawn, ['just now', '1m', '2m']);

  // Hidden, nothing is drawn; shown again ten minutes on, the time is current at once.
  times.hidden();
  clock.advance(8 * REFRESH_MS);
  assert.equal(drawn.length, 3);
  assert.equal(clock.pending, 0);
  times.shown();
  assert.equal(drawn.at(-1), '10m');
  clock.advance(50 * REFRESH_MS);
  assert.equal(drawn.at(-1), '1h');
});

test('showing the panel again while it is shown refreshes once and keeps one timer', () => {
  const clock = fakeClock(0);
  let refreshed = 0;
  const times = whileShown(() => { refreshed += 1; }, clock);
  times.shown();
  times.shown();
  assert.equal(refreshed, 2);
  assert.equal(clock.pending, 1);
  clock.advance(REFRESH_MS);
  assert.equal(refreshed, 3);
  times.hidden();
  times.hidden();
  assert.equal(clock.pending, 0);
});
