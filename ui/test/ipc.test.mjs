import assert from 'node:assert/strict';
import { test } from 'node:test';

// The page API as the shell provides it, recording what the wrappers send.
const sent = [];
globalThis.window = {
  __TALVINE_INTERNALS__: {
    invoke: async (command, args) => {
      sent.push([command, args]);
      return null;
    },
  },
};
const { api } = await import('../lib/ipc.js');
const { getPendingUpdate, installUpdate } = await import('../lib/updater.js');

async function sends(call) {
  sent.length = 0;
  await call();
  return sent[0];
}

test('the wrappers fix the names and keys', async () => {
  const cases = [
    [() => api.listClips(), ['list_clips', { limit: 200 }]],
    [() => api.listDictations(5), ['list_dictations', { limit: 5 }]],
    [() => api.searchClips('q'), ['search_clips', { q: 'q', limit: 200 }]],
    [() => api.semanticSearch('  untrimmed '), ['semantic_search', { query: '  untrimmed ', limit: 400 }]],
    [() => api.setPinned('clip', 'i', true), ['set_pinned', { kind: 'clip', id: 'i', pinned: true }]],
    [() => api.deleteAll('dictation', false), ['delete_all', { kind: 'dictation', keepPinned: false }]],
    [() => api.ttsSetSpeed(1.25), ['tts_set_speed', { speed: 1.25 }]],
    [() => api.setOnDeviceLanguage('multilingual'), ['set_on_device_language', { language: 'multilingual' }]],
    [() => api.setHotkey('read', 'Alt+KeyR'), ['set_hotkey', { action: 'read', combo: 'Alt+KeyR' }]],
    [() => api.purgeClips(14), ['purge_clips', { days: 14 }]],
  ];
  for (const [call, expected] of cases) assert.deepEqual(await sends(call), expected);
});

test('wrappers without parameters send an empty object', async () => {
  const bare = ['ttsToggle', 'ttsStop', 'getTtsSettings', 'getOnDevice', 'listAssets', 'hideWindow', 'showWindow', 'getHotkeys',
    'signedIn', 'signInStart', 'signOutNow', 'accessibilityTrusted', 'openAccessibilitySettings', 'dbWasReset'];
  for (const name of bare) assert.deepEqual((await sends(() => api[name]()))[1], {}, name);
  assert.deepEqual(await sends(getPendingUpdate), ['get_pending_update', {}]);
  assert.deepEqual(await sends(installUpdate), ['install_update', {}]);
  assert.equal(Object.keys(api).length, 35);
});

test('a rejection passes through unchanged', async () => {
  window.__TALVINE_INTERNALS__.invoke = async () => {
    throw 'clip has no image';
  };
  await assert.rejects(api.pasteClipImage('x'), (error) => error === 'clip has no image');
});
