"""Pinyin written with tone marks, taken apart: the letters (ü kept, composed) and the tone digit 1 to
4 of the mark, or none for a syllable without one."""
import unicodedata

TONE_MARKS = {"\u0304": "1", "\u0301": "2", "\u030C": "3", "\u0300": "4"}


def split_tone(marked: str):
    tone = None
    letters = []
    for ch in unicodedata.normalize("NFD", marked.lower()):
        if ch in TONE_MARKS:
            tone = TONE_MARKS[ch]
        else:
            letters.append(ch)
    return unicodedata.normalize("NFC", "".join(letters)), tone
