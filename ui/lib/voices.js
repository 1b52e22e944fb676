// The read-aloud voices the Settings sheet offers, by group. Built into the page.

export const GROUP_ORDER = ['american-female', 'american-male', 'british-female', 'british-male'];

export const GROUP_LABELS = {
  'american-female': 'American \u2014 female',
  'american-male': 'American \u2014 male',
  'british-female': 'British \u2014 female',
  'british-male': 'British \u2014 male',
};

const GROUPS = {
  'american-female': ['heart', 'bella', 'sarah', 'nicole', 'alloy', 'aoede', 'jessica', 'kore', 'nova', 'river', 'sky'],
  'american-male': ['adam', 'michael', 'echo', 'eric', 'fenrir', 'liam', 'onyx', 'puck', 'santa'],
  'british-female': ['emma', 'alice', 'isabella', 'lily'],
  'british-male': ['george', 'daniel', 'fable', 'lewis'],
};

const capitalised = (id) => id.charAt(0).toUpperCase() + id.slice(1);

/** @type {{id: string, name: string, group: string}[]} */
export const VOICE_CATALOG = GROUP_ORDER.flatMap((group) =>
  GROUPS[group].map((id) => ({ id, name: capitalised(id), group })),
);

// The catalogue entry to show for a voice id: the first entry when the id is not in it.
export function shownVoice(id) {
  return VOICE_CATALOG.find((voice) => voice.id === id) ?? VOICE_CATALOG[0];
}
