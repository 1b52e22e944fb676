// The small texts of a history row: relative times, previews and sizes.
import { collapseSpace, trimEndSpace } from './whitespace.js';

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;
const WEEK = 604_800_000;

const SHORT_DATE = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });

// How long ago t was, as of now (both in milliseconds since the Unix epoch).
export function relTime(t, now = Date.now()) {
  const d = now - t;
  if (d < 0) return 'now';
  if (d < MINUTE) return 'just now';
  if (d < HOUR) return `${Math.floor(d / MINUTE)}m`;
  if (d < DAY) return `${Math.floor(d / HOUR)}h`;
  if (d < WEEK) return `${Math.floor(d / DAY)}d`;
  return SHORT_DATE.format(new Date(t));
}

function isHighSurrogate(unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}

// The text on one line, cut to at most maxChars UTF-16 units plus an ellipsis. The cut never
// splits a character written as a surrogate pair.
export function preview(text, maxChars = 140) {
  const flat = collapseSpace(text);
  if (flat.length <= maxChars) return flat;
  let end = maxChars;
  if (end > 0 && isHighSurrogate(flat.charCodeAt(end - 1))) end -= 1;
  return `${trimEndSpace(flat.slice(0, end))}\u2026`;
}

// toFixed rounds the exact value of the quotient to the nearer one-decimal value, the larger on
// a tie.
function oneDecimal(value) {
  return value.toFixed(1);
}

// A count of characters, despite the name.
export function bytesRead(count) {
  if (count < 1000) return `${count} ch`;
  return `${oneDecimal(count / 1000)}k ch`;
}

export function fileSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${oneDecimal(bytes / 1_048_576)} MB`;
}

export function durationText(ms) {
  return `${oneDecimal(ms / 1000)}s`;
}
