"""The CMU Pronouncing Dictionary (npm cmu-pronouncing-dictionary, with its stress digits) as a
hash table of words to their pronunciations.

Usage: make_cmudict.py INDEX_JS BLOB CPP

Blob, little-endian: "FCMU", u32 version 1; the ARPAbet symbol texts (u32 count, each u8 length and
bytes); u32 word count W; u32 slot count S; W entries of (u32 word offset, u8 word length,
u8 pronunciation count, u16 zero, u32 pronunciation offset); S slots (u32 entry + 1, 0 empty,
FNV-1a 64 of the word's bytes, linear probing); u32 word bytes length and the word bytes; u32
pronunciation bytes length and the pronunciations, each u8 symbol count then u8 symbol indices.
Pronunciations keep the order of the source; a key's "(n)" suffix is dropped and text after "#"
is a comment.
"""
import json
import re
import struct
import sys

import blob


def main() -> None:
    index_js, blob_path, source_path = sys.argv[1:4]
    with open(index_js, encoding="utf-8") as source:
        text = source.read()
    start = text.index("= {") + 2
    pairs = json.loads(text[start:text.rindex("}") + 1], object_pairs_hook=lambda p: p)

    words = {}
    for key, value in pairs:
        word = re.sub(r"\(\d+\)$", "", key)
        symbols = value.split("#", 1)[0].split()
        words.setdefault(word, []).append(symbols)

    symbol_texts = sorted({s for prons in words.values() for p in prons for s in p})
    symbol_index = {s: i for i, s in enumerate(symbol_texts)}

    keys = [w.encode("utf-8") for w in words]
    word_bytes = bytearray()
    pron_bytes = bytearray()
    entries = bytearray()
    for key, prons in zip(keys, words.values()):
        if len(key) > 255 or len(prons) > 255:
            sys.exit(f"entry too large: {key!r}")
        entries += struct.pack("<IBBHI", len(word_bytes), len(key), len(prons), 0, len(pron_bytes))
        word_bytes += key
        for pron in prons:
            pron_bytes += struct.pack("<B", len(pron)) + bytes(symbol_index[s] for s in pron)

    out = bytearray(b"FCMU" + struct.pack("<I", 1))
    out += blob.texts(symbol_texts)
    out += blob.key_table(keys, entries, word_bytes)
    out += struct.pack("<I", len(pron_bytes)) + pron_bytes
    blob.write(blob_path, source_path, "fendrel_data_cmudict", bytes(out), "npm cmu-pronouncing-dictionary@3.0.0")


if __name__ == "__main__":
    main()
