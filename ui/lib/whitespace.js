// White space as Unicode defines it (the White_Space property), the set the core trims with.
// JavaScript's own \s and trim() differ from it: they take U+FEFF and leave U+0085.

const RUNS = /\p{White_Space}+/gu;
const LEADING = /^\p{White_Space}+/u;
const TRAILING = /\p{White_Space}+$/u;

export function trimEndSpace(text) {
  return text.replace(TRAILING, '');
}

export function trimSpace(text) {
  return trimEndSpace(text.replace(LEADING, ''));
}

// Every run of white space one blank, none at either end.
export function collapseSpace(text) {
  return trimSpace(text.replace(RUNS, ' '));
}
