// Keeping the rows' relative times current: a row's time is computed when it is drawn, and again
// each time the panel is shown and every minute while it stays in view.

export const REFRESH_MS = 60_000;

/**
 * Calls refresh at once whenever shown() is called and then every REFRESH_MS until hidden().
 * The timer functions are the page's own unless given.
 * @param {() => void} refresh
 */
export function whileShown(refresh, { setInterval: every = globalThis.setInterval, clearInterval: stop = globalThis.clearInterval } = {}) {
  let timer = null;
  return {
    shown() {
      refresh();
      if (timer === null) timer = every(refresh, REFRESH_MS);
    },
    hidden() {
      if (timer === null) return;
      stop(timer);
      timer = null;
    },
  };
}
