"""The phrase segmenter's dictionary: the segmenter's default dictionary (make_jieba.py) with every
phrase of the newer model's phrase list (make_phrases.py) added in the list's order with the tag
"x", as the segmenter's add_word adds a word without a frequency. The frequency is the suggested
one: the product of the probabilities (frequency over the total, 1 for a piece the dictionary
lacks) of the pieces that the dictionary as it stands cuts the phrase into without the model, as a
count plus one, and at least the frequency the phrase had; the total grows by it, and every prefix
of the phrase becomes a key. Built here once so that a process only reads it.

Usage: make_jieba_phrases.py JIEBA_DIR COMPLETE_JSON BLOB CPP

Blob, little-endian: "FJBP", u32 version 1; the dictionary as make_jieba.py writes it.
"""
import math
import os
import re
import struct
import sys

import blob
import make_jieba
import make_phrases

# What the segmenter cuts with its dictionary, what stands alone as white space, and the single
# characters of a route that gather into one piece.
BLOCK = re.compile("([\u4E00-\u9FD5a-zA-Z0-9+#&\\._%\\-]+)")
WHOLE_BLOCK = re.compile("[\u4E00-\u9FD5a-zA-Z0-9+#&\\._%\\-]+")
SKIP = re.compile("(\r\n|\\s)")
ASCII_ALNUM = re.compile("[a-zA-Z0-9]")


class Dictionary:
    def __init__(self, freq, tags, total):
        self.freq = freq
        self.tags = tags
        self.total = total

    def cut_block(self, block, out):
        # The most probable route from the end: each step the word with the best log-probability
        # of the rest, the longer word on a tie.
        freq = self.freq
        n = len(block)
        log_total = math.log(self.total)
        best = [0.0] * (n + 1)
        next_at = [0] * (n + 1)
        for k in range(n - 1, -1, -1):
            chosen = None
            chosen_end = k
            end = k
            fragment = block[k]
            while True:
                count = freq.get(fragment)
                if count is None:
                    break
                if count:
                    value = math.log(count) - log_total + best[end + 1]
                    if chosen is None or value >= chosen:
                        chosen = value
                        chosen_end = end
                end += 1
                if end == n:
                    break
                fragment = block[k:end + 1]
            best[k] = (-log_total + best[k + 1]) if chosen is None else chosen
            next_at[k] = chosen_end + 1
        letters = ""
        x = 0
        while x < n:
            y = next_at[x]
            word = block[x:y]
            if y - x == 1 and ASCII_ALNUM.match(word):
                letters += word
            else:
                if letters:
                    out.append(letters)
                    letters = ""
                out.append(word)
            x = y
        if letters:
            out.append(letters)

    def cut_without_model(self, text):
        out = []
        if WHOLE_BLOCK.fullmatch(text):
            self.cut_block(text, out)
            return out
        for part in BLOCK.split(text):
            if not part:
                continue
            if BLOCK.match(part):
                self.cut_block(part, out)
                continue
            for piece in SKIP.split(part):
                if SKIP.match(piece):
                    out.append(piece)
                else:
                    out.extend(piece)
        return out

    def add_word(self, word, tag):
        total = float(self.total)
        probability = 1
        for piece in self.cut_without_model(word):
            probability *= self.freq.get(piece, 1) / total
        count = max(int(probability * self.total) + 1, self.freq.get(word, 1))
        self.freq[word] = count
        self.total += count
        self.tags[word] = tag
        for end in range(1, len(word)):
            self.freq.setdefault(word[:end], 0)


def main() -> None:
    jieba_dir, source_path, blob_path, cpp_path = sys.argv[1:5]
    words = Dictionary(*make_jieba.read_dictionary(os.path.join(jieba_dir, "dict.txt")))
    for phrase in make_phrases.read(source_path):
        words.add_word(phrase, "x")
    out = b"FJBP" + struct.pack("<I", 1) + make_jieba.dictionary(words.freq, words.tags, words.total)
    blob.write(blob_path, cpp_path, "fendrel_data_jieba_phrases", out,
               "the dictionary of Debian's python3-jieba and the phrase list of npm @pinyin-pro/data")


if __name__ == "__main__":
    main()
