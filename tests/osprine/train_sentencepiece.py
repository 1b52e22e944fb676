# Trains a small SentencePiece model with the sentencepiece library as the vocabulary reader's
# oracle, and writes what the library answers about it.
# Usage: /usr/bin/python3 train_sentencepiece.py OUT_DIR
#   writes OUT_DIR/tokenizer.model and OUT_DIR/oracle.json: "pieces" (id_to_piece for every id),
#   "tags" (the ids of the language-tag symbols) and "samples" (ids of encoded sentences with the
#   library's decoding of them).
import io
import json
import os
import sys

import sentencepiece as spm

WORDS = ("the quick brown fox jumps over the lazy dog while seven wizards quietly hex jolly "
         "kings and queens dictate notes about weather music coffee travel and the morning news "
         "café naïve über straße 東京 日本語 emoji").split()
TAGS = ["<en>", "<en-US>", "<de>", "<EN>", "<eng>", "<en_US>"]
SAMPLES = ["the quick brown fox", "seven wizards dictate notes", "café über straße", "東京 news"]


def corpus():
    for i in range(400):
        yield " ".join(WORDS[(i * k + i // 3) % len(WORDS)] for k in range(1, 9))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=corpus(), model_writer=model, vocab_size=160,
                                   model_type="unigram", user_defined_symbols=TAGS, hard_vocab_limit=False,
                                   character_coverage=1.0, minloglevel=2)
    with open(os.path.join(out, "tokenizer.model"), "wb") as f:
        f.write(model.getvalue())
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    samples = []
    for text in SAMPLES:
        ids = sp.encode(text)
        samples.append({"ids": ids, "text": sp.decode(ids)})
    oracle = {
        "pieces": [sp.id_to_piece(i) for i in range(sp.get_piece_size())],
        "tags": sorted(sp.piece_to_id(t) for t in ["<en>", "<en-US>", "<de>"]),
        "samples": samples,
    }
    with open(os.path.join(out, "oracle.json"), "w", encoding="utf-8") as f:
        json.dump(oracle, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
