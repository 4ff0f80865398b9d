#!/usr/bin/env python3
"""Writes the page's case tables (frontend/src/model/caseTables.json) from
utf8proc, the library the backend lowers and folds text with, so that a
filter on the page and the rule saved from it treat letters alike.

  lower: the lower-case mapping of every code point (utf8proc_tolower)
  fold:  the code points whose simple case folding is not their lower-case
         mapping (the Greek final sigma, the long s, the Cherokee small
         letters...), and the dotted capital I and dotless small i, which
         simple case folding leaves alone

Each table is a list of runs [first, count, step, delta]: the code points
first, first+step, ... (count of them) map to themselves plus delta.
The backend's suite checks the file against the linked utf8proc
(tests/util/unicode_test.cpp); run this again when utf8proc changes.
"""
import ctypes
import ctypes.util
import json
import pathlib

lib = ctypes.CDLL(ctypes.util.find_library("utf8proc") or "libutf8proc.so.2")
lib.utf8proc_tolower.restype = ctypes.c_int32
lib.utf8proc_toupper.restype = ctypes.c_int32
lib.utf8proc_unicode_version.restype = ctypes.c_char_p
lower = lib.utf8proc_tolower
upper = lib.utf8proc_toupper

# Simple case folding joins a letter with its upper and lower case, except
# these two, which only Turkish case rules join with I and i.
UNFOLDED = {0x130, 0x131}


def fold(c):
    return c if c in UNFOLDED else lower(upper(c))


def runs(pairs):
    out = []
    for c, m in pairs:
        d = m - c
        if out:
            first, count, step, delta = out[-1]
            last = first + (count - 1) * step
            if delta == d and count == 1 and c - last in (1, 2):
                out[-1] = [first, 2, c - last, delta]
                continue
            if delta == d and c - last == step:
                out[-1][1] += 1
                continue
        out.append([c, 1, 1, d])
    return out


code_points = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
tables = {
    "unicode": lib.utf8proc_unicode_version().decode(),
    "lower": runs((c, lower(c)) for c in code_points if lower(c) != c),
    "fold": runs((c, fold(c)) for c in code_points if fold(c) != lower(c)),
}
text = "{\n" + ",\n".join(
    f'  "{k}": ' + (json.dumps(v) if k == "unicode" else "[\n" + ",\n".join("    " + json.dumps(r) for r in v) + "\n  ]")
    for k, v in tables.items()
) + "\n}\n"
target = pathlib.Path(__file__).resolve().parent.parent / "frontend/src/model/caseTables.json"
target.write_text(text)
