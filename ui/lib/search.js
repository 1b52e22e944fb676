// Ranking of the displayed rows for the search box: keyword matches found in the page, rows
// found by meaning from the core's scores.
import { trimSpace } from './whitespace.js';

export const SEMANTIC_MIN_SCORE = 0.42;
export const SEMANTIC_TOP_K = 15;

/**
 * @typedef {{id: string, text: string, pinned: boolean, ts: number}} RankableRow
 * @typedef {{minScore: number, topK: number}} RankOptions
 */

function newestPinnedFirst(a, b) {
  if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
  return b.ts - a.ts;
}

// The ids of the best entries of the score map at or above minScore, at most topK of them.
function semanticIds(scores, { minScore, topK }) {
  if (!scores) return new Set();
  const ranked = [...scores].filter(([, score]) => score >= minScore).sort((a, b) => b[1] - a[1]);
  return new Set(ranked.slice(0, topK).map(([id]) => id));
}

/**
 * The rows that match the query, best first; every row, pinned first and then newest, when the
 * query is empty. The input list is left as it is.
 * @template {RankableRow} T
 * @param {T[]} rows
 * @param {string} query
 * @param {Map<string, number> | null} scores  row id to score, best first
 * @param {RankOptions} options
 * @returns {T[]}
 */
export function rankRows(rows, query, scores, options) {
  const q = trimSpace(query).toLowerCase();
  if (q === '') return [...rows].sort(newestPinnedFirst);
  const lexical = new Set(rows.filter((row) => row.text.toLowerCase().includes(q)).map((row) => row.id));
  const semantic = semanticIds(scores, options);
  const matched = rows.filter((row) => lexical.has(row.id) || semantic.has(row.id));
  const scoreOf = (row) => (scores ? scores.get(row.id) : undefined);
  return matched.sort((a, b) => {
    if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
    const la = lexical.has(a.id);
    const lb = lexical.has(b.id);
    if (la !== lb) return la ? -1 : 1;
    const sa = scoreOf(a);
    const sb = scoreOf(b);
    if (sa !== undefined && sb !== undefined && sa !== sb) return sb - sa;
    if ((sa !== undefined) !== (sb !== undefined)) return sa !== undefined ? -1 : 1;
    return b.ts - a.ts;
  });
}

// The score map of one semantic answer, in its order.
export function scoreMap(answer) {
  return new Map(answer.map((row) => [row.id, row.score]));
}
