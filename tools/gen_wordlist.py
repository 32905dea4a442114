#!/usr/bin/env python3
"""Generates the embedded word list (src/embedded_assets.h) from wordfreq's
English frequency data.

The list fixes the vocabulary, and with it the meaning of every compressed
stream, so it must come out identical on every run: the data is read from the
pinned wordfreq package (tools/requirements.txt) and nothing here depends on
hash or set iteration order. Run it through `make wordlist`.

Layout of the list (one entry per line, no line feed after the last):
  - a fixed head: the 30 commonest words of English prose, then six words that
    follow them in a fixed order;
  - single words by descending wordfreq frequency: only runs of a-z of 1 to 32
    bytes, which the tokenizer produces as one word;
  - the 51 multi-word entries as one block at MULTI_WORD_START;
  - built-in entries the frequency cut missed, appended at the end.
"""

import argparse
import pathlib
import re
import sys

import wordfreq

ENTRY_COUNT = 62971
CHUNK_BYTES = 16000
MAX_ENTRY_BYTES = 32
# 0-based index of the first multi-word entry (entry 5,038 counting from 1).
MULTI_WORD_START = 5037

HEAD = [
    "the", "of", "and", "to", "a", "in", "that", "i", "was", "he",
    "his", "with", "is", "it", "for", "as", "had", "you", "not", "be",
    "on", "at", "by", "her", "which", "have", "or", "from", "this", "but",
    "him", "were", "are", "so", "me", "de",
]

MULTI_WORD = [
    "hello world", "comprehensive overview detailing", "united states",
    "one of the actors", "sisters and brothers", "hello there", "i don't know",
    "let me know", "i want to", "do you want", "i have to", "a lot of",
    "i am going", "are you okay", "what are you", "i will be", "one of the",
    "out of the", "going to be", "i think i", "it is a", "how are you",
    "talk to you", "i love you", "what do you", "to do with", "as well as",
    "be able to", "i need to", "thank you for", "i mean i", "on the way",
    "be right back", "can you please", "at the same", "the end of",
    "is going to", "would like to", "to be a", "it was a", "i don't think",
    "you want to", "if you want", "i just wanted", "a bit of", "as soon as",
    "we need to", "you have to", "are we going", "i was just", "in front of",
]

# Copies of the built-in tables of src/vocab.cpp that the list must (or must
# not) hold; the vocabulary builder adds the missing ones itself.
COMMON_WORDS = [
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "i",
    "it", "for", "not", "on", "with", "he", "as", "you", "do", "at",
    "this", "but", "his", "by", "from", "they", "we", "say", "her", "she",
    "or", "an", "will", "my", "one", "all", "would", "there", "their", "what",
]
COMMON_AFFIXES = [
    "ing", "ed", "ly", "tion", "ment", "ness", "able", "ible", "ous", "ist",
    "ism", "ity", "ers", "est", "pre", "pro", "dis", "mis", "un", "re",
]
# Affixes left out of the list: the builder appends them after the list.
ABSENT_AFFIXES = ["ible", "ity", "ers"]
# A real word that looks like the prefix of the builder's filler entries.
FILLER_LOOKALIKE = "padding"

REQUIRED = (COMMON_WORDS
            + [a for a in COMMON_AFFIXES if a not in ABSENT_AFFIXES]
            + [FILLER_LOOKALIKE])

SINGLE_WORD = re.compile(r"[a-z]{1,%d}" % MAX_ENTRY_BYTES)

CREDIT = """\
// Word list derived from the English word frequencies of wordfreq 3.1.1
// (Robyn Speer, https://github.com/rspeer/wordfreq): its single words are
// wordfreq's, in wordfreq's order of frequency. wordfreq's data is licensed
// under Creative Commons Attribution-ShareAlike 4.0
// (https://creativecommons.org/licenses/by-sa/4.0/); its English frequencies
// combine Wikipedia, OPUS OpenSubtitles 2018 and SUBTLEX (Marc Brysbaert et
// al.; SUBTLEX is freely available data), NewsCrawl 2014 and GlobalVoices,
// Google Books Ngrams 2012, OSCAR web text, Twitter and Reddit. This list is
// a derived work of that data and is distributed under the same licence."""


def english_words_by_frequency():
    """wordfreq's large English list, commonest first (alphabetical within a
    frequency band), read from the data file inside the installed package."""
    path = pathlib.Path(wordfreq.available_languages("large")["en"]).resolve()
    package_dir = pathlib.Path(wordfreq.__file__).resolve().parent
    if package_dir not in path.parents:
        sys.exit(f"wordfreq data not inside the package: {path}")
    return [w for band in wordfreq.read_cBpack(str(path)) for w in band]


def pick_single_words(candidates, count):
    """The head, then candidates in order, then the required entries the cut
    missed; `count` single words in all, no repeats."""
    taken = list(HEAD)
    placed = set(taken)
    excluded = set(ABSENT_AFFIXES)
    missing = [w for w in REQUIRED if w not in placed]
    for w in candidates:
        # Stop when the rest of the room is exactly what the required entries
        # not yet met need.
        if len(taken) + len(missing) >= count:
            break
        if w in placed or w in excluded or not SINGLE_WORD.fullmatch(w):
            continue
        taken.append(w)
        placed.add(w)
        if w in missing:
            missing.remove(w)
    taken.extend(missing)
    if len(taken) != count:
        sys.exit(f"word list came out with {len(taken)} single words, not {count}")
    return taken


def build_entries():
    singles = pick_single_words(english_words_by_frequency(),
                                ENTRY_COUNT - len(MULTI_WORD))
    return singles[:MULTI_WORD_START] + MULTI_WORD + singles[MULTI_WORD_START:]


def check_entries(entries):
    """Stops with a message unless the list meets the vocabulary's needs."""
    problems = []
    if len(entries) != ENTRY_COUNT:
        problems.append(f"{len(entries)} entries")
    if len(set(entries)) != len(entries):
        problems.append("repeated entries")
    for i, e in enumerate(entries):
        multi = MULTI_WORD_START <= i < MULTI_WORD_START + len(MULTI_WORD)
        if multi and e != MULTI_WORD[i - MULTI_WORD_START]:
            problems.append(f"entry {i + 1} is {e!r}")
        if not multi and not SINGLE_WORD.fullmatch(e):
            problems.append(f"entry {i + 1} is {e!r}")
        if not 1 <= len(e) <= MAX_ENTRY_BYTES:
            problems.append(f"entry {i + 1} has {len(e)} bytes")
    present = set(entries)
    problems += [f"{w!r} missing" for w in REQUIRED if w not in present]
    problems += [f"{w!r} present" for w in ABSENT_AFFIXES if w in present]
    if problems:
        sys.exit("bad word list: " + "; ".join(problems[:20]))


def split_chunks(text):
    return [text[i:i + CHUNK_BYTES] for i in range(0, len(text), CHUNK_BYTES)]


def chunk_literal(chunk):
    """One chunk as adjacent string literals, one entry (or the part of an
    entry that falls in this chunk) per source line. Entries hold no byte that
    needs escaping besides the line feed."""
    pieces = chunk.split("\n")
    lines = [f'    "{p}\\n"' for p in pieces[:-1]]
    if pieces[-1]:
        lines.append(f'    "{pieces[-1]}"')
    return "\n".join(lines)


def render_header(text):
    chunks = split_chunks(text)
    body = ",\n".join(chunk_literal(c) for c in chunks)
    return f"""\
// Generated by tools/gen_wordlist.py (make wordlist); do not edit by hand.
#pragma once

{CREDIT}
//
// The embedded word list: {ENTRY_COUNT} lower-case entries separated by line feeds
// (none after the last), commonest first. It is stored as {len(chunks)} chunks of at
// most {CHUNK_BYTES} bytes, cut without regard to entries: only the concatenation
// of all chunks, in order, is the list. Changing it changes the vocabulary and so
// the meaning of every compressed stream.
inline constexpr const char* EMBEDDED_VOCAB_CHUNKS[] = {{
{body}
}};
"""


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--header", type=pathlib.Path,
                        default=root / "src" / "embedded_assets.h",
                        help="C++ header to write (default: src/embedded_assets.h)")
    parser.add_argument("--list", type=pathlib.Path,
                        help="also write the plain list, one entry per line, to this file")
    args = parser.parse_args()

    entries = build_entries()
    check_entries(entries)
    text = "\n".join(entries)
    args.header.write_bytes(render_header(text).encode("ascii"))
    if args.list:
        args.list.write_bytes(text.encode("ascii"))
    print(f"{len(entries)} entries, {len(text)} bytes -> {args.header}")


if __name__ == "__main__":
    main()
