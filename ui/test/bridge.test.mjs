import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

// The desktop bridge run as WebKit runs it, a classic script in a fresh global, over a message
// channel that records what it is sent and answers as it is told.
const source = readFileSync(new URL('../desktop-bridge.js', import.meta.url), 'utf8');

function page({ protocol = 'talvine:', answer = async () => null } = {}) {
  const sent = [];
  const errors = [];
  // Typed arrays and errors made in the page's own global, as the page and WebKit make them.
  const made = (expression) => vm.runInContext(expression, global);
  const global = vm.createContext({
    location: { protocol },
    console: { error: (error) => errors.push(error) },
    webkit: { messageHandlers: { talvine: { postMessage: (message) => { sent.push(message); return answer(message, made); } } } },
  });
  vm.runInContext('var window = globalThis;', global);
  vm.runInContext(source, global);
  return { internals: global.__TALVINE_INTERNALS__, sent, errors, made };
}

test('raw bytes travel as the list of the bytes the view covers', async () => {
  const { internals, sent, made } = page();
  await internals.invoke('whole', made('new Uint8Array([1, 2, 3]).buffer'));
  await internals.invoke('part', made('new Uint8Array([9, 8, 7, 6]).subarray(1, 3)'));
  await internals.invoke('json', { n: 1 });
  await internals.invoke('none');
  assert.deepEqual(JSON.parse(JSON.stringify(sent)), [
    { cmd: 'whole', bytes: [1, 2, 3] },
    { cmd: 'part', bytes: [8, 7] },
    { cmd: 'json', args: { n: 1 } },
    { cmd: 'none', args: {} },
  ]);
});

test('a refusal reaches the page as its plain text', async () => {
  const { internals } = page({ answer: async ({ cmd }, made) => { throw cmd === 'error' ? made("new Error('no disk')") : 'not found'; } });
  await assert.rejects(internals.invoke('error'), (error) => error === 'no disk');
  await assert.rejects(internals.invoke('text'), (error) => error === 'not found');
});

test('an event reaches every listed handler even when one throws, and no other', () => {
  const { internals, errors } = page();
  const got = [];
  const first = internals.callback(() => { throw new Error('handler bug'); });
  const second = internals.callback((e) => got.push(['second', e]));
  const gone = internals.callback((e) => got.push(['gone', e]));
  internals.callback((e) => got.push(['unlisted', e]));
  internals.unregister(gone);
  internals.deliver('test:ping', { n: 1 }, [first, second, gone, 99]);
  assert.deepEqual(JSON.parse(JSON.stringify(got)), [['second', { event: 'test:ping', id: second, payload: { n: 1 } }]]);
  assert.equal(errors.length, 1);
});

test('only the shell\'s own pages get the bridge, and a page cannot replace it', () => {
  assert.equal(page({ protocol: 'https:' }).internals, undefined);
  const { internals, made } = page();
  made('window.__TALVINE_INTERNALS__.invoke = () => "replaced"; window.__TALVINE_INTERNALS__ = null;');
  assert.notEqual(internals.invoke('x'), 'replaced');
  assert.equal(made('window.__TALVINE_INTERNALS__'), internals);
});
