// The records the pages share, as the core sends them. Declarations only.

/**
 * @typedef {'clip' | 'dictation'} RowKind
 * @typedef {'popup' | 'dictate' | 'read' | 'stop'} HotkeyAction
 *
 * @typedef {object} Clip
 * @property {string} id
 * @property {'text' | 'image'} kind
 * @property {string | null} text
 * @property {string | null} source_app
 * @property {number} ts
 * @property {boolean} pinned
 * @property {number} char_count
 * @property {number | null} image_width
 * @property {number | null} image_height
 * @property {number | null} image_bytes
 *
 * @typedef {object} Dictation
 * @property {string} id
 * @property {string} text
 * @property {number | null} duration_ms
 * @property {number} ts
 * @property {boolean} pinned
 * @property {boolean} edited
 * @property {number} char_count
 *
 * @typedef {{action: HotkeyAction, combo: string, display: string}} HotkeyInfo
 * @typedef {{voice: string, speed: number}} TtsSettings
 */

export {};
