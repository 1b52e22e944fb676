"""The character-to-pinyin table from the Unihan readings (Debian's unicode-data): one reading per
character in tone-number form (the tone digit 1 to 4 at the end, none for the neutral tone; ü and
ê kept as they are).

Usage: make_pinyin.py UNIHAN_READINGS_BZ2 BLOB CPP

A character's reading is the first value of kMandarin (the customary reading), else the first
of kHanyuPinlu, kXHC1983 or kHanyuPinyin, in that order.

Blob, little-endian: "FPNY", u32 version 1; the syllables (u32 count, each u8 length and bytes);
u32 character count N; N code points in ascending order (u32); N syllable indices (u16).
"""
import bz2
import re
import struct
import sys

import blob
import tone_marks

FIELDS = ("kMandarin", "kHanyuPinlu", "kXHC1983", "kHanyuPinyin")
SYLLABLE = re.compile("[a-zü\u00ea]+[1-4]?")
# Readings written outside standard pinyin spelling, as the standard spells them.
RESPELLED = {"wong": "weng"}


def first_value(field: str, value: str) -> str:
    value = value.split(" ")[0]
    if field == "kHanyuPinlu":
        return value.split("(")[0]
    if field in ("kXHC1983", "kHanyuPinyin"):
        return value.split(":", 1)[1].split(",")[0]
    return value


def tone_number(reading: str) -> str:
    letters, tone = tone_marks.split_tone(reading)
    syllable = RESPELLED.get(letters, letters) + (tone or "")
    if not SYLLABLE.fullmatch(syllable):
        sys.exit(f"reading outside the tone-number form: {reading!r} -> {syllable!r}")
    return syllable


def main() -> None:
    source, blob_path, source_path = sys.argv[1:4]
    found = {}
    with bz2.open(source, "rt", encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            code, field, value = line.rstrip("\n").split("\t", 2)
            if field in FIELDS:
                found.setdefault(int(code[2:], 16), {})[field] = first_value(field, value)

    readings = {}
    for cp, fields in found.items():
        for field in FIELDS:
            if field in fields:
                readings[cp] = tone_number(fields[field])
                break

    syllables = sorted(set(readings.values()))
    index = {s: i for i, s in enumerate(syllables)}
    cps = sorted(readings)
    out = bytearray(b"FPNY" + struct.pack("<I", 1))
    out += blob.texts(syllables)
    out += struct.pack("<I", len(cps))
    out += struct.pack(f"<{len(cps)}I", *cps)
    out += struct.pack(f"<{len(cps)}H", *(index[readings[cp]] for cp in cps))
    blob.write(blob_path, source_path, "fendrel_data_pinyin", bytes(out), "the Unihan readings of Debian's unicode-data")


if __name__ == "__main__":
    main()
