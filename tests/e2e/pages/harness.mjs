// The page tests' harness: the real core behind the web backend (talvine_web_host) in a data
// folder of its own, and Debian's Chromium driven by playwright-core, launched so that it sends
// nothing off the machine.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const { chromium } = await import(process.env.TALVINE_PLAYWRIGHT);

export const screenshotDir = process.env.TALVINE_E2E_DIR;

const CHROMIUM_ARGS = [
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];

// The tokenizer of the tiny embedding model of the tests (tests/fixtures/make_tiny_embed.py).
function tokenizer() {
  const vocab = ['[PAD]', '[UNK]', '[CLS]', '[SEP]', 'hello', 'world', 'cafe', 'the', 'quick', 'brown', 'fox', 'lazy', 'dog'];
  const special = (id) => ({ id, content: vocab[id], single_word: false, lstrip: false, rstrip: false, normalized: false, special: true });
  return {
    version: '1.0',
    truncation: { direction: 'Right', max_length: 8, strategy: 'LongestFirst', stride: 0 },
    padding: null,
    added_tokens: [0, 1, 2, 3].map(special),
    normalizer: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
    pre_tokenizer: { type: 'BertPreTokenizer' },
    post_processor: {
      type: 'TemplateProcessing',
      single: [{ SpecialToken: { id: '[CLS]', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '[SEP]', type_id: 0 } }],
      pair: [],
      special_tokens: {
        '[CLS]': { id: '[CLS]', ids: [2], tokens: ['[CLS]'] },
        '[SEP]': { id: '[SEP]', ids: [3], tokens: ['[SEP]'] },
      },
    },
    decoder: { type: 'WordPiece', prefix: '##', cleanup: true },
    model: {
      type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##', max_input_chars_per_word: 100,
      vocab: Object.fromEntries(vocab.map((word, id) => [word, id])),
    },
  };
}

export const TOKENIZER_JSON = JSON.stringify(tokenizer());
export const TINY_MODEL = join(process.env.TALVINE_FIXTURES, 'embed', 'tiny_embed.onnx');

// The embedding model as a finished download leaves it.
function installEmbedder(data) {
  const dir = join(data, 'models', 'embed-text');
  mkdirSync(dir, { recursive: true });
  copyFileSync(TINY_MODEL, join(dir, 'model.onnx'));
  writeFileSync(join(dir, 'tokenizer.json'), TOKENIZER_JSON);
  writeFileSync(join(dir, '.complete'), 'ok');
}

class Host {
  constructor(child) {
    this.child = child;
    this.replies = [];
    this.waiting = null;
    this.log = [];
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (!line.startsWith('{')) {
        this.log.push(line);
        return;
      }
      this.replies.push(JSON.parse(line));
      this.waiting?.();
    });
    child.stderr.on('data', (chunk) => this.log.push(String(chunk)));
  }

  async reply() {
    while (this.replies.length === 0) {
      if (this.child.exitCode !== null) throw new Error(`the web host ended: ${this.log.join('\n')}`);
      await new Promise((resolve) => {
        this.waiting = resolve;
        setTimeout(resolve, 200);
      });
    }
    return this.replies.shift();
  }

  async send(request) {
    this.child.stdin.write(`${JSON.stringify(request)}\n`);
    const answer = await this.reply();
    if (answer.error) throw new Error(`${request.op}: ${answer.error}`);
    return answer;
  }
}

/**
 * Starts the core and the browser. Options: embedder (install the tiny embedding model),
 * modelHost (where the built-in providers download from).
 */
export async function start({ embedder = false, modelHost = null } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'talvine-pages-'));
  const data = join(dir, 'data');
  mkdirSync(data, { mode: 0o700 });
  if (embedder) installEmbedder(data);
  const urlFile = join(dir, 'url');
  const args = ['--data', data, '--url-file', urlFile];
  if (modelHost) args.push('--model-host', modelHost);
  const child = spawn(process.env.TALVINE_WEB_HOST, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const host = new Host(child);
  await host.reply();
  const [mainUrl, overlayUrl] = readFileSync(urlFile, 'utf8').trim().split('\n');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  const context = await browser.newContext({ viewport: { width: 440, height: 600 } });
  const session = {
    host,
    browser,
    context,
    mainUrl,
    overlayUrl,
    data,
    async openMain() {
      const page = await context.newPage();
      page.warnings = [];
      page.on('console', (message) => page.warnings.push(message.text()));
      page.on('pageerror', (error) => page.warnings.push(`page error: ${error.message}`));
      await page.goto(mainUrl);
      await page.waitForSelector('.card-root');
      return page;
    },
    async openOverlay() {
      const page = await context.newPage();
      await page.setViewportSize({ width: 480, height: 200 });
      await page.goto(overlayUrl);
      await page.waitForFunction(() => window.__TALVINE_INTERNALS__ !== undefined);
      return page;
    },
    async close() {
      await browser.close();
      child.stdin.end();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return session;
}

export function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  return page.screenshot({ path: join(screenshotDir, name), omitBackground: true });
}

export const rowTexts = (page) => page.$$eval('.row .row-text', (rows) => rows.map((row) => row.textContent));
