// The page's semantic search: one call per pause in typing, whose answer becomes the score map.
// Only the answer to the latest call sent counts, and none after the query was emptied, so an
// answer that arrives late never replaces the results of a newer query.
import { scoreMap } from './search.js';
import { trimSpace } from './whitespace.js';

export const DEBOUNCE_MS = 250;

export class SemanticSearch {
  /**
   * @param {object} deps
   * @param {(query: string) => Promise<{id: string, score: number}[]>} deps.search
   * @param {(change: {searching?: boolean, scores?: Map<string, number> | null}) => void} deps.onChange
   * @param {(text: string, error: unknown) => void} [deps.warn]
   * @param {typeof setTimeout} [deps.setTimer]
   * @param {typeof clearTimeout} [deps.clearTimer]
   */
  constructor({
    search,
    onChange,
    warn = (text, error) => console.warn(text, error),
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id),
  }) {
    this.search = search;
    this.onChange = onChange;
    this.warn = warn;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.timer = null;
    // Numbers the calls sent; an answer counts only while its number is the latest.
    this.latest = 0;
  }

  // Every change of the query text, exactly as typed.
  queryChanged(query) {
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    if (trimSpace(query) === '') {
      this.latest += 1;
      this.onChange({ searching: false, scores: null });
      return;
    }
    this.onChange({ searching: true });
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.send(query);
    }, DEBOUNCE_MS);
  }

  send(query) {
    this.latest += 1;
    const call = this.latest;
    this.search(query).then(
      (answer) => {
        if (call !== this.latest) return;
        this.onChange({ searching: this.timer !== null, scores: scoreMap(answer) });
      },
      (error) => {
        if (call !== this.latest) return;
        this.warn('[talvine] semantic search failed', error);
        this.onChange({ searching: this.timer !== null, scores: null });
      },
    );
  }

  dispose() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.latest += 1;
  }
}
