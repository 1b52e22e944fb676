// One typed wrapper per command of the core. A wrapper fixes the name and the argument keys and
// adds nothing else: answers and rejections (the core's error texts) pass through unchanged.
import { invoke } from './event.js';

/**
 * @typedef {import('./types.js').Clip} Clip
 * @typedef {import('./types.js').Dictation} Dictation
 * @typedef {import('./types.js').RowKind} RowKind
 * @typedef {import('./types.js').HotkeyAction} HotkeyAction
 * @typedef {import('./types.js').HotkeyInfo} HotkeyInfo
 * @typedef {import('./types.js').TtsSettings} TtsSettings
 * @typedef {{enabled: boolean, language: 'english' | 'multilingual', download_mb: number}} OnDeviceInfo
 * @typedef {{dir: string, label: string, downloaded: boolean, size_mb: number}} AssetInfo
 * @typedef {{dir: string, file: string, downloaded: number, total: number | null, pct: number,
 *   file_index: number, file_count: number}} ModelProgress
 */

export const api = {
  /** @returns {Promise<Clip[]>} */
  listClips: (limit = 200) => invoke('list_clips', { limit }),
  /** @returns {Promise<Dictation[]>} */
  listDictations: (limit = 200) => invoke('list_dictations', { limit }),
  /** @returns {Promise<Clip[]>} */
  searchClips: (q, limit = 200) => invoke('search_clips', { q, limit }),
  /** @returns {Promise<Dictation[]>} */
  searchDictations: (q, limit = 200) => invoke('search_dictations', { q, limit }),
  /** @param {RowKind} kind @param {string} id @param {boolean} pinned */
  setPinned: (kind, id, pinned) => invoke('set_pinned', { kind, id, pinned }),
  /** @param {RowKind} kind @param {string} id */
  deleteRow: (kind, id) => invoke('delete_row', { kind, id }),
  /** @returns {Promise<number>} */
  deleteAll: (kind, keepPinned) => invoke('delete_all', { kind, keepPinned }),
  /** @returns {Promise<Dictation>} */
  updateDictationText: (id, text) => invoke('update_dictation_text', { id, text }),
  /** @returns {Promise<{id: string, score: number}[]>} best first */
  semanticSearch: (query, limit = 400) => invoke('semantic_search', { query, limit }),
  pasteText: (text) => invoke('paste_text', { text }),
  pasteClipImage: (id) => invoke('paste_clip_image', { id }),
  /** @returns {Promise<string | null>} Base64 of a PNG */
  getClipThumb: (id) => invoke('get_clip_thumb', { id }),
  speakText: (text) => invoke('speak_text', { text }),
  ttsToggle: () => invoke('tts_toggle'),
  ttsStop: () => invoke('tts_stop'),
  ttsSetVoice: (voice) => invoke('tts_set_voice', { voice }),
  ttsSetSpeed: (speed) => invoke('tts_set_speed', { speed }),
  /** @returns {Promise<TtsSettings>} */
  getTtsSettings: () => invoke('get_tts_settings'),
  /** @returns {Promise<OnDeviceInfo>} */
  getOnDevice: () => invoke('get_on_device'),
  setOnDevice: (enabled) => invoke('set_on_device', { enabled }),
  /** @param {'english' | 'multilingual'} language */
  setOnDeviceLanguage: (language) => invoke('set_on_device_language', { language }),
  /** @returns {Promise<AssetInfo[]>} */
  listAssets: () => invoke('list_assets'),
  deleteAsset: (dir) => invoke('delete_asset', { dir }),
  hideWindow: () => invoke('hide_window'),
  showWindow: () => invoke('show_window'),
  /** @returns {Promise<HotkeyInfo[]>} */
  getHotkeys: () => invoke('get_hotkeys'),
  /** @param {HotkeyAction} action @returns {Promise<HotkeyInfo>} */
  setHotkey: (action, combo) => invoke('set_hotkey', { action, combo }),
  /** @param {HotkeyAction} action @returns {Promise<HotkeyInfo>} */
  resetHotkey: (action) => invoke('reset_hotkey', { action }),
  /** @returns {Promise<boolean>} */
  signedIn: () => invoke('signed_in'),
  signInStart: () => invoke('sign_in_start'),
  signOutNow: () => invoke('sign_out_now'),
  /** @returns {Promise<number>} */
  purgeClips: (days) => invoke('purge_clips', { days }),
  /** @returns {Promise<boolean>} */
  accessibilityTrusted: () => invoke('accessibility_trusted'),
  openAccessibilitySettings: () => invoke('open_accessibility_settings'),
  /** @returns {Promise<boolean>} */
  dbWasReset: () => invoke('db_was_reset'),
};
