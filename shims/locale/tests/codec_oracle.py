#!/usr/bin/env python3
"""Texts and their bytes in several code sets, from Python's codecs.

Each line: CODESET UTF8HEX ENCODEDHEX, or CODESET UTF8HEX - when the text
cannot be encoded. Characters whose mapping differs between Python and
glibc (the yen sign and overline of Shift_JIS, the wave dash) are avoided.
"""
import random
import sys

SAMPLES = {
    "CP1252": "Grüße aus Köln – 20 € “zitiert” ‚so‘ naïve façade Œuvre œ Ÿ ™ … †‡",
    "ISO-8859-1": "Grüße aus Köln, naïve façade Ærø ÿ ¿qué? ½ ¼ « » © ®",
    "SHIFT_JIS": "日本語のテキストです。カタカナとひらがな、漢字ＡＢＣ１２３ｱｲｳ abc",
    "EUC-JP": "東京都千代田区　漢字かなカナ ＡＢＣ abc 123 ｱｲｳ",
}
UNENCODABLE = {"CP1252": "東", "ISO-8859-1": "€", "SHIFT_JIS": "€", "EUC-JP": "€"}
PY = {"CP1252": "cp1252", "ISO-8859-1": "latin-1", "SHIFT_JIS": "shift_jis", "EUC-JP": "euc_jp"}


def main():
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    for cs, sample in SAMPLES.items():
        chars = list(sample)
        for _ in range(40):
            n = rng.randint(1, 30)
            t = "".join(rng.choice(chars) for _ in range(n))
            print(cs, t.encode("utf-8").hex(), t.encode(PY[cs]).hex())
        t = sample[:5] + UNENCODABLE[cs] + sample[5:9]
        try:
            enc = t.encode(PY[cs]).hex()
        except UnicodeEncodeError:
            enc = "-"
        print(cs, t.encode("utf-8").hex(), enc)
    # Every byte of the single-byte code sets, decoded.
    for cs in ("CP1252", "ISO-8859-1"):
        for b in range(1, 256):
            try:
                u = bytes([b]).decode(PY[cs]).encode("utf-8").hex()
            except UnicodeDecodeError:
                u = "-"
            print("DEC", cs, "%02x" % b, u)


if __name__ == "__main__":
    main()
