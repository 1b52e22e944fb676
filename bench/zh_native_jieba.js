// The native peer of the Chinese segmentation benchmark: @node-rs/jieba (jieba-rs) cutting the
// lines of a text with the dictionary it is given, the hidden Markov model on. The dictionary is
// loaded and one line cut first, as the Python peer does; then each line read on standard input
// asks for one pass over the text and is answered with that pass's seconds, the cutting alone.
// At the end of the input each line's words go to WORDS, tab-separated, for the benchmark to
// compare with its own.
//   node zh_native_jieba.js DEPS DICTIONARY TEXT WORDS
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const [deps, dictionary, textFile, wordsFile] = process.argv.slice(2);
const { Jieba } = require(path.join(deps, 'node-rs-jieba', 'package', 'index.js'));

const jieba = Jieba.withDict(fs.readFileSync(dictionary));
const lines = fs.readFileSync(textFile, 'utf8').split('\n');
lines.pop();
jieba.cut(lines[0], true);

const requests = readline.createInterface({ input: process.stdin });
requests.on('line', () => {
  const start = process.hrtime.bigint();
  for (const line of lines) jieba.cut(line, true);
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e9}\n`);
});
requests.on('close', () => {
  fs.writeFileSync(wordsFile, lines.map((line) => jieba.cut(line, true).join('\t') + '\n').join(''));
});
