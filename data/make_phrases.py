"""The phrase readings of the newer model's Chinese path, from npm @pinyin-pro/data (json/complete.json,
a phrase-to-pinyin list with tone marks): every phrase of at least two characters with its syllables
in tone-number form (the tone digit 1 to 4 at the end, 5 for the neutral tone, ü kept). Single
characters are left to the character table.

Usage: make_phrases.py COMPLETE_JSON BLOB CPP

The list is first written as lines "phrase syllable syllable ...", then read back by the rules the
readings follow: a line ends at a line feed (a carriage return before it is removed), white space
is trimmed from both ends, the phrase is the text before the first space and the reading the text
after it, a line without a space is ignored, and a later line of a phrase replaces its reading.

Blob, little-endian: "FPHR", u32 version 1; the syllables (u32 count, each u8 length and bytes);
u32 phrase count K; u32 slot count S; K entries in the order of the lines (u32 key offset, u8 key
length, u8 syllable count, u16 zero, u32 index of the first syllable); S slots (u32 entry + 1, 0
empty, FNV-1a 64 of the key's bytes, linear probing); u32 key bytes length and the bytes; u32
syllable index count and the indices (u16 each).
"""
import functools
import json
import re
import struct
import sys

import blob
import tone_marks

SYLLABLE = re.compile("[a-zü]+[1-5]")


# Cached: the list spells its million syllables with some 1,400 distinct ones.
@functools.cache
def tone_number(marked: str) -> str:
    letters, tone = tone_marks.split_tone(marked)
    syllable = letters + (tone or "5")
    if not SYLLABLE.fullmatch(syllable):
        sys.exit(f"reading outside the tone-number form: {marked!r} -> {syllable!r}")
    return syllable


def lines_of(source: dict) -> str:
    out = []
    for phrase, (reading, _frequency) in source.items():
        if len(phrase) < 2:
            continue
        out.append(phrase + " " + " ".join(tone_number(s) for s in reading.split(" ")))
    return "\n".join(out) + "\n"


def parse(text: str) -> dict:
    readings = {}
    for line in text.split("\n"):
        line = line.removesuffix("\r").strip()
        phrase, space, reading = line.partition(" ")
        if space:
            readings[phrase] = reading
    return readings


def read(source_path: str) -> dict:
    """The phrases of the list with their readings, in the order of its lines."""
    with open(source_path, encoding="utf-8") as source:
        return parse(lines_of(json.load(source)))


def main() -> None:
    source_path, blob_path, cpp_path = sys.argv[1:4]
    readings = read(source_path)

    syllables = sorted({s for reading in readings.values() for s in reading.split(" ")})
    index = {s: i for i, s in enumerate(syllables)}
    entries = bytearray()
    keys = []
    key_bytes = bytearray()
    reading_indices = []
    for phrase, reading in readings.items():
        raw = phrase.encode("utf-8")
        parts = reading.split(" ")
        if len(raw) > 255 or len(parts) > 255:
            sys.exit(f"phrase too long for the table: {phrase!r}")
        entries += struct.pack("<IBBHI", len(key_bytes), len(raw), len(parts), 0, len(reading_indices))
        keys.append(raw)
        key_bytes += raw
        reading_indices += [index[s] for s in parts]

    out = bytearray(b"FPHR" + struct.pack("<I", 1))
    out += blob.texts(syllables)
    out += blob.key_table(keys, entries, key_bytes)
    out += struct.pack("<I", len(reading_indices))
    out += struct.pack(f"<{len(reading_indices)}H", *reading_indices)
    blob.write(blob_path, cpp_path, "fendrel_data_phrases", bytes(out), "the phrase list of npm @pinyin-pro/data")


if __name__ == "__main__":
    main()
