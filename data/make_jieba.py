"""The segmenter's default dictionary and its hidden Markov models, from Debian's python3-jieba:
the words with their frequencies and part-of-speech tags, every prefix of a word (frequency 0, as
the segmenter's prefix dictionary has them), the total frequency, the start, transition and
emission log-probabilities of the four states B, M, E, S that find unknown words, and the same
for the 256 states (position, tag) that find and tag them at once.

Usage: make_jieba.py JIEBA_DIR BLOB CPP

Blob, little-endian: "FJBA", u32 version 4; the dictionary, then the models.

The dictionary (also the phrase segmenter's, make_jieba_phrases.py): u64 total frequency; the tags
(u32 count, each u8 length and bytes); the words and prefixes as a trie over code points: u32 node
count N, node 0 the root (the empty key, no entry of its own) and every other node the key its
path spells, in breadth-first order with siblings ascending by code point, so that a node's
children are consecutive; N + 1 u32 first children, the last (N) bounding the children of node
N - 1; N u32 code points of the edges into the nodes (0 for the root); N records of 16 bytes, one
a node: the natural logarithm of its frequency as a double (0 for frequency 0), the u32 frequency
and the u32 tag index + 1 (0 for none). The logarithms are the ones the segmenter's route adds up,
computed here by the same C library function the reference calls.

The models: 4 start doubles, 4 x 4 transition doubles (from, to), u32 emission count E, E code
points in ascending order (u32) and E x 4 emission doubles. States are in the order B, M, E, S; a
missing probability is the model's floor, -3.14e100.

Then the tagging model: its tags (u32 count, each u8 length and bytes); u32 state count N; N
states in ascending order of (position letter, tag), each u8 letter and u8 tag index; N start
doubles; N x N transition doubles (from, to), -infinity where the model has no transition; u32
count C of characters with a state list, C code points ascending (u32), C + 1 u32 offsets into
the lists, u32 list length and the lists (u8 state each); u32 emission count M, M code points
ascending with their states (u32), the M states (u8) and the M emission doubles.
"""
import ast
import math
import os
import struct
import sys

import blob

STATES = "BMES"
MIN_FLOAT = -3.14e100


def read_dictionary(path):
    # As the segmenter reads it: a later line of a word replaces its frequency, every line counts
    # towards the total, and every prefix of a word is known with frequency 0 unless it is a word.
    freq, tags, total = {}, {}, 0
    with open(path, "rb") as lines:
        for lineno, raw in enumerate(lines, 1):
            line = raw.strip().decode("utf-8")
            parts = line.split(" ")
            word, count = parts[0], int(parts[1])
            freq[word] = count
            if len(parts) > 2:
                tags[word] = parts[2]
            total += count
            for end in range(1, len(word) + 1):
                freq.setdefault(word[:end], 0)
    return freq, tags, total


def trie(freq, tags, tag_index) -> bytes:
    # Every prefix of a key is a key, so each level hangs off the one before; sorting a level by
    # its parents' places keeps each node's children together and the ranges ascending.
    place = {"": 0}
    order = [""]
    by_length = {}
    for key in freq:
        by_length.setdefault(len(key), []).append(key)
    for length in range(1, max(by_length, default=0) + 1):
        for key in sorted(by_length[length], key=lambda k: (place[k[:-1]], ord(k[-1]))):
            place[key] = len(order)
            order.append(key)
    children = [0] * len(order)
    for key in order[1:]:
        children[place[key[:-1]]] += 1
    first = [1]
    for count in children:
        first.append(first[-1] + count)
    out = bytearray(struct.pack("<I", len(order)))
    out += struct.pack(f"<{len(first)}I", *first)
    out += struct.pack(f"<{len(order)}I", *(ord(key[-1]) if key else 0 for key in order))
    if max(freq.values(), default=0) > 0xFFFFFFFF:
        sys.exit("a frequency too large for the table")
    records = struct.Struct("<dII")
    for key in order:
        count = freq.get(key, 0)
        out += records.pack(math.log(count) if count > 0 else 0.0, count, tag_index.get(tags.get(key), 0))
    return bytes(out)


def dictionary(freq, tags, total) -> bytes:
    tag_names = sorted(set(tags.values()))
    tag_index = {t: i + 1 for i, t in enumerate(tag_names)}
    return struct.pack("<Q", total) + blob.texts(tag_names) + trie(freq, tags, tag_index)


def read_table(path):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    return ast.literal_eval(text[text.index("P=") + 2:])


def tagging_model(posseg_dir):
    start = read_table(os.path.join(posseg_dir, "prob_start.py"))
    trans = read_table(os.path.join(posseg_dir, "prob_trans.py"))
    emit = read_table(os.path.join(posseg_dir, "prob_emit.py"))
    char_states = read_table(os.path.join(posseg_dir, "char_state_tab.py"))
    # Sorted as the model's own code compares states, so an index comparison is a state comparison.
    states = sorted(start)
    if len(states) > 256 or set(states) != set(trans) or set(states) != set(emit):
        sys.exit("the tagging model's tables disagree on their states")
    state_index = {state: i for i, state in enumerate(states)}
    tags = sorted({tag for _, tag in states})
    tag_index = {tag: i for i, tag in enumerate(tags)}

    out = bytearray(blob.texts(tags))
    out += struct.pack("<I", len(states))
    for letter, tag in states:
        out += struct.pack("<BB", ord(letter), tag_index[tag])
    out += struct.pack(f"<{len(states)}d", *(start[s] for s in states))
    out += struct.pack(f"<{len(states) ** 2}d", *(trans[a].get(b, -math.inf) for a in states for b in states))

    chars = sorted(char_states, key=ord)
    out += struct.pack("<I", len(chars))
    out += struct.pack(f"<{len(chars)}I", *(ord(ch) for ch in chars))
    lists = bytearray()
    offsets = []
    for ch in chars:
        offsets.append(len(lists))
        lists += bytes(state_index[s] for s in char_states[ch])
    offsets.append(len(lists))
    out += struct.pack(f"<{len(offsets)}I", *offsets)
    out += struct.pack("<I", len(lists)) + lists

    emissions = sorted((ord(ch), state_index[s], p) for s, table in emit.items() for ch, p in table.items())
    out += struct.pack("<I", len(emissions))
    out += struct.pack(f"<{len(emissions)}I", *(e[0] for e in emissions))
    out += struct.pack(f"<{len(emissions)}B", *(e[1] for e in emissions))
    out += struct.pack(f"<{len(emissions)}d", *(e[2] for e in emissions))
    return bytes(out)


def main() -> None:
    jieba_dir, blob_path, source_path = sys.argv[1:4]
    start = read_table(os.path.join(jieba_dir, "finalseg", "prob_start.py"))
    trans = read_table(os.path.join(jieba_dir, "finalseg", "prob_trans.py"))
    emit = read_table(os.path.join(jieba_dir, "finalseg", "prob_emit.py"))

    out = bytearray(b"FJBA" + struct.pack("<I", 4))
    out += dictionary(*read_dictionary(os.path.join(jieba_dir, "dict.txt")))
    out += struct.pack("<4d", *(start.get(s, MIN_FLOAT) for s in STATES))
    out += struct.pack("<16d", *(trans.get(a, {}).get(b, MIN_FLOAT) for a in STATES for b in STATES))
    chars = sorted({ch for table in emit.values() for ch in table}, key=ord)
    out += struct.pack("<I", len(chars))
    out += struct.pack(f"<{len(chars)}I", *(ord(ch) for ch in chars))
    for ch in chars:
        out += struct.pack("<4d", *(emit.get(s, {}).get(ch, MIN_FLOAT) for s in STATES))
    out += tagging_model(os.path.join(jieba_dir, "posseg"))
    blob.write(blob_path, source_path, "fendrel_data_jieba", bytes(out), "the dictionary and model of Debian's python3-jieba")


if __name__ == "__main__":
    main()
