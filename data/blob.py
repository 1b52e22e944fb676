"""Writes one built-in table: the binary blob and the C++ source that embeds it.

The source names the blob's SHA-256, so a compiler cache never reuses an object built from older
data under the same path.
"""
import hashlib
import os
import struct
import sys


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def slot_count_for(n: int) -> int:
    # Load factor at most one half, a power of two so a mask picks the slot.
    count = 1
    while count < 2 * n:
        count *= 2
    return count


def hash_slots(keys, count: int) -> bytes:
    """Open addressing with linear probing: slot -> entry index + 1, 0 for empty."""
    slots = [0] * count
    mask = count - 1
    for index, key in enumerate(keys):
        at = fnv1a64(key) & mask
        while slots[at]:
            at = (at + 1) & mask
        slots[at] = index + 1
    return struct.pack(f"<{count}I", *slots)


def key_table(keys, entries: bytes, key_bytes: bytes) -> bytes:
    """A hashed table as the engine reads it: u32 entry count, u32 slot count, the entries (each
    beginning with its key's offset and length in key_bytes), the slots, u32 key bytes length and
    the key bytes. keys are the entries' keys as bytes, in entry order."""
    slots = slot_count_for(len(keys))
    out = bytearray(struct.pack("<II", len(keys), slots))
    out += entries
    out += hash_slots(keys, slots)
    out += struct.pack("<I", len(key_bytes)) + key_bytes
    return bytes(out)


def texts(values) -> bytes:
    out = bytearray(struct.pack("<I", len(values)))
    for value in values:
        raw = value.encode("utf-8")
        if len(raw) > 255:
            sys.exit(f"text too long for a table: {value!r}")
        out += struct.pack("<B", len(raw)) + raw
    return bytes(out)


def write(blob_path: str, source_path: str, symbol: str, blob: bytes, origin: str) -> None:
    os.makedirs(os.path.dirname(os.path.abspath(blob_path)), exist_ok=True)
    os.makedirs(os.path.dirname(os.path.abspath(source_path)), exist_ok=True)
    with open(blob_path, "wb") as out:
        out.write(blob)
    digest = hashlib.sha256(blob).hexdigest()
    absolute = os.path.abspath(blob_path).replace("\\", "\\\\").replace('"', '\\"')
    source = f"""// Generated from {origin}; do not edit. Blob SHA-256 {digest}.
#include <cstddef>
#include <span>

__asm__(".section .rodata\\n"
        ".balign 16\\n"
        ".global {symbol}_begin\\n"
        "{symbol}_begin:\\n"
        ".incbin \\"{absolute}\\"\\n"
        ".global {symbol}_end\\n"
        "{symbol}_end:\\n"
        ".previous\\n");

extern "C" const unsigned char {symbol}_begin[];
extern "C" const unsigned char {symbol}_end[];

namespace fendrel_tts::data {{

std::span<const unsigned char> {symbol.removeprefix("fendrel_data_")}()
{{
    return {{{symbol}_begin, static_cast<std::size_t>({symbol}_end - {symbol}_begin)}};
}}

}} // namespace fendrel_tts::data
"""
    with open(source_path, "w", encoding="utf-8") as out:
        out.write(source)
