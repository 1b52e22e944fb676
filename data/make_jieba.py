"""The segmenter's default dictionary and its hidden Markov model, from Debian's python3-jieba:
the words with their frequencies and part-of-speech tags, every prefix of a word (frequency 0, as
the segmenter's prefix dictionary has them), the total frequency, and the start, transition and
emission log-probabilities of the four states B, M, E, S.

Usage: make_jieba.py JIEBA_DIR BLOB CPP

Blob, little-endian: "FJBA", u32 version 1; u64 total frequency; the tags (u32 count, each u8
length and bytes); u32 key count K; u32 slot count S; K entries of (u32 key offset, u8 key length,
u8 tag index + 1 or 0, u16 zero, u32 frequency); S slots (u32 entry + 1, 0 empty, FNV-1a 64 of the
key's bytes, linear probing); u32 key bytes length and the bytes (a prefix points into a word);
then 4 start doubles, 4 x 4 transition doubles (from, to), u32 emission count E, E code points in
ascending order (u32) and E x 4 emission doubles. States are in the order B, M, E, S; a missing
probability is the model's floor, -3.14e100.
"""
import ast
import os
import struct
import sys

import blob

STATES = "BMES"
MIN_FLOAT = -3.14e100


def read_dictionary(path):
    # As the segmenter reads it: a later line of a word replaces its frequency, every line counts
    # towards the total, and every prefix of a word is known with frequency 0 unless it is a word.
    freq, tags, total, words = {}, {}, 0, {}
    with open(path, "rb") as lines:
        for lineno, raw in enumerate(lines, 1):
            line = raw.strip().decode("utf-8")
            parts = line.split(" ")
            word, count = parts[0], int(parts[1])
            freq[word] = count
            words[word] = True
            if len(parts) > 2:
                tags[word] = parts[2]
            total += count
            for end in range(1, len(word) + 1):
                freq.setdefault(word[:end], 0)
    return freq, tags, total, list(words)


def read_table(path):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    return ast.literal_eval(text[text.index("P=") + 2:])


def main() -> None:
    jieba_dir, blob_path, source_path = sys.argv[1:4]
    freq, tags, total, words = read_dictionary(os.path.join(jieba_dir, "dict.txt"))
    start = read_table(os.path.join(jieba_dir, "finalseg", "prob_start.py"))
    trans = read_table(os.path.join(jieba_dir, "finalseg", "prob_trans.py"))
    emit = read_table(os.path.join(jieba_dir, "finalseg", "prob_emit.py"))

    tag_names = sorted(set(tags.values()))
    tag_index = {t: i + 1 for i, t in enumerate(tag_names)}

    # Words first, so a prefix can point into the bytes of a word that begins with it.
    word_set = set(words)
    prefixes = [k for k in freq if k not in word_set]
    keys = words + prefixes
    key_bytes = bytearray()
    offsets = {}
    for word in words:
        raw = word.encode("utf-8")
        offsets[word] = len(key_bytes)
        key_bytes += raw
    owner = {}
    for word in words:
        for end in range(1, len(word)):
            owner.setdefault(word[:end], word)
    for prefix in prefixes:
        offsets[prefix] = offsets[owner[prefix]]

    entries = bytearray()
    encoded = []
    for key in keys:
        raw = key.encode("utf-8")
        if len(raw) > 255 or freq[key] > 0xFFFFFFFF:
            sys.exit(f"entry too large: {key!r}")
        encoded.append(raw)
        entries += struct.pack("<IBBHI", offsets[key], len(raw), tag_index.get(tags.get(key), 0), 0, freq[key])

    slots = blob.slot_count_for(len(keys))
    out = bytearray(b"FJBA" + struct.pack("<IQ", 1, total))
    out += blob.texts(tag_names)
    out += struct.pack("<II", len(keys), slots)
    out += entries
    out += blob.hash_slots(encoded, slots)
    out += struct.pack("<I", len(key_bytes)) + key_bytes
    out += struct.pack("<4d", *(start.get(s, MIN_FLOAT) for s in STATES))
    out += struct.pack("<16d", *(trans.get(a, {}).get(b, MIN_FLOAT) for a in STATES for b in STATES))
    chars = sorted({ch for table in emit.values() for ch in table}, key=ord)
    out += struct.pack("<I", len(chars))
    out += struct.pack(f"<{len(chars)}I", *(ord(ch) for ch in chars))
    for ch in chars:
        out += struct.pack("<4d", *(emit.get(s, {}).get(ch, MIN_FLOAT) for s in STATES))
    blob.write(blob_path, source_path, "fendrel_data_jieba", bytes(out), "the dictionary and model of Debian's python3-jieba")


if __name__ == "__main__":
    main()
