#!/usr/bin/env python3
"""Generates the embedded word list (src/embedded_assets.h) from wordfreq's
word frequencies and the short-message counts in tools/.

The list fixes the vocabulary, and with it the meaning of every compressed
stream, so it must come out identical on every run: the data is read from the
pinned wordfreq package (tools/requirements.txt) and from
tools/short_message_counts.tsv and tools/short_message_contexts.tsv, and every
ordering is total (ties go to the word), so nothing depends on hash or set
iteration order. Run it through `make wordlist`.

What the list is for. The vocabulary builder puts 97 built-in entries first and
then the list's other entries in list order, and cuts the result into 32 blocks
("experts") of 1,970. A word is coded as its block and its position inside the
block (the local index); the block is free when the router predicts it, and
the local index costs a bit-length class plus raw bits. So this script decides
where every word lands, block and position, and writes the list that makes the
builder put it there:

  - Which words. English words by wordfreq frequency, a word with an apostrophe
    counting for the pieces the tokenizer cuts it into ("don't" for "don" and
    "t"); words that wordfreq ranks too low but the short messages use at
    all (MESSAGE_ADD_MIN is 1) take the places of the rarest ones (names of
    film makers, words of the chat's software, common misspellings): held-out
    lines of the same kind use them again. Single letters other than "a",
    "i", "s" and "t" are left out: an unknown word is cut into vocabulary
    pieces, and a letter that is an entry becomes a piece of its own instead
    of joining its neighbours in one literal, which costs more than it saves. One block holds the commonest
    pieces of German, French and Spanish words (the pieces the tokenizer cuts
    out around accented letters), which consecutive foreign words share.
  - Which block. The built-in router table predicts block 0 after blocks 0, 1,
    2, 4 and 16 and after nothing (the start); after most other blocks it
    predicts that block again, so a word there usually makes the next word pay
    for naming its block. Every free position gets an estimated cost in bits
    (block naming when not predicted, plus the local index), and the words, most
    frequent first, take the cheapest positions. "s", "t", "ll" and "ve" open
    block 1, the block predicted after a literal such as the apostrophe. Each
    literal that follows a literal counts for the literal expert (31) in the
    router, so after a run of literals (a chat line's time stamp and nick
    brackets) block 31 is predicted: the words that the short messages mostly
    show right after such runs ("ok", "thanks", "hi", "yes") open block 31.
    Likewise the words that mostly follow a lone literal, a comma or a hyphen
    ("however", "paced" in "fast-paced"), join the contraction tails in block
    1: there they are free after the literal, and block 1 predicts block 0
    for the next word as block 0 does.
  - Which position. Inside a block the most frequent words get the lowest
    local indices.
  - How frequent. wordfreq's frequencies are blended with the word counts of
    short messages in tools/short_message_counts.tsv (made by
    tools/count_short_messages.py from half of the lines of two samples, the
    samples' counts pooled, weighted 0.9 against wordfreq's 0.1); the counts
    reorder the words chosen above, and lift no word above 1,000 times its
    wordfreq share.

Fixed by the vocabulary's requirements: the first 30 entries, the six entries
after them that are not built-in, and the 51 multi-word entries as one block at
MULTI_WORD_START; the built-in words and affixes that the list must hold are
written last (the builder moves them to the front anyway).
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
# The first 30 entries are HEAD[:30]; the rest of HEAD are the first entries
# after them that are not built-in entries.
FIXED_HEAD = 30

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
# The one built-in phrase the list holds (among the multi-word entries).
LISTED_PHRASE = "united states"
# A real word that looks like the prefix of the builder's filler entries.
FILLER_LOOKALIKE = "padding"

REQUIRED = (COMMON_WORDS
            + [a for a in COMMON_AFFIXES if a not in ABSENT_AFFIXES]
            + [FILLER_LOOKALIKE])
# Entries of the list that the builder moves to the front.
BUILT_IN = set(COMMON_WORDS) | set(COMMON_AFFIXES) | {LISTED_PHRASE}

# Vocabulary geometry that the builder derives from this list: 97 built-in
# entries in front (37 phrases, 40 common words, 20 affixes), 63,010 entries
# in all, cut into 32 blocks of 1,970; the last block ends in 30 fillers.
PRIORITY_ENTRIES = 97
VOCAB_ENTRIES = ENTRY_COUNT + len(ABSENT_AFFIXES) + 36
EXPERT_COUNT = 32
EXPERT_SIZE = (VOCAB_ENTRIES + EXPERT_COUNT - 1) // EXPERT_COUNT

# Blocks after which the built-in router table predicts block 0 (block 0 is
# also predicted for the first word).
RETURNING_BLOCKS = (0, 1, 2, 4, 16)
# Estimated extra bits of a word outside block 0: its record's tag and block
# symbol when the block is not the predicted one.
BLOCK_NAMING_BITS = 4.5
# Extra bits of a word in any other block: that block predicts itself, so the
# next word usually pays for naming its block as well.
STICKY_BLOCK_BITS = 3.0

# Single letters that are entries: the two words of the built-in table, and the
# tails of contractions ("it's", "don't").
KEPT_LETTERS = ["a", "i", "s", "t"]
# Contraction tails, which follow an apostrophe (a literal), at the head of
# the block the router predicts after a literal.
AFTER_LITERAL_BLOCK = 1
AFTER_LITERAL_WORDS = ["s", "t", "ll", "ve"]

# The block of foreign word pieces and the languages that share it, their
# lists interleaved commonest first.
FOREIGN_BLOCK = 30
FOREIGN_LANGUAGES = ["de", "fr", "es"]

# Weight of the short-message counts against wordfreq's frequencies (both
# normalised to sum 1) when ordering the chosen English words, and the most a
# word's share of the counts may exceed its wordfreq share (a word that one
# sample overuses, such as a channel's topic, rises only so far).
MESSAGE_COUNT_WEIGHT = 0.9
MESSAGE_SHARE_CAP = 1000.0
MESSAGE_COUNTS = pathlib.Path(__file__).resolve().parent / "short_message_counts.tsv"
# A word that wordfreq knows but ranks too low to be chosen still gets in when
# the short messages use it at least this often; it displaces the least
# frequent chosen word. Words wordfreq does not know stay out unless
# MESSAGE_ADD_UNKNOWN is set: in the chat sample those are nearly all the
# nicknames of that one channel, which would only help on that channel.
MESSAGE_ADD_MIN = 1
MESSAGE_ADD_UNKNOWN = False

# The block that the router predicts after a run of literals: the literal
# expert's own number, since each literal after a literal counts for it.
# Words that mostly come right after such runs (the first word of a chat line
# after its time stamp and nick) open it, commonest first, when the messages
# show them there at least LITERAL_RUN_MIN times and in at least
# LITERAL_RUN_SHARE of their uses.
LITERAL_RUN_BLOCK = 31
LITERAL_RUN_MIN = 2
LITERAL_RUN_SHARE = 0.4
# After a lone literal (a comma, a hyphen, an apostrophe) the router predicts
# AFTER_LITERAL_BLOCK. Words that the messages show there at least
# LONE_LITERAL_MIN times and in at least LONE_LITERAL_SHARE of their uses
# ("however" after a comma, "paced" and "minded" after a hyphen) follow the
# contraction tails in that block, commonest there first: a word is free where
# its block is predicted, and these are predicted as often after a lone literal
# in block 1 as after another word in block 0, while block 1, like block 0,
# predicts block 0 for the next word.
LONE_LITERAL_MIN = 2
LONE_LITERAL_SHARE = 0.3
MESSAGE_CONTEXTS = pathlib.Path(__file__).resolve().parent / "short_message_contexts.tsv"

SINGLE_WORD = re.compile(r"[a-z]{1,%d}" % MAX_ENTRY_BYTES)
# The raw tokenizer's word bytes; every other byte (accented letters'
# UTF-8 bytes, apostrophes, hyphens) ends a word.
WORD_RUN = re.compile(rb"[A-Za-z0-9_]+")

CREDIT = """\
// Word list derived from the word frequencies of wordfreq 3.1.1 (Robyn Speer,
// https://github.com/rspeer/wordfreq): English, with pieces of German, French
// and Spanish words. wordfreq's data is licensed under Creative Commons
// Attribution-ShareAlike 4.0 (https://creativecommons.org/licenses/by-sa/4.0/);
// its frequencies combine Wikipedia, OPUS OpenSubtitles 2018 and SUBTLEX (Marc
// Brysbaert et al.; SUBTLEX is freely available data), NewsCrawl 2014 and
// GlobalVoices, Google Books Ngrams 2012, OSCAR web text, Twitter and Reddit.
// The choice and order of the English words also use word counts of short
// messages (tools/short_message_counts.tsv, tools/short_message_contexts.tsv).
// This list is a derived work of wordfreq's data and is distributed under the
// same licence."""


# --- Frequencies -----------------------------------------------------------

def wordfreq_bands(lang):
    """wordfreq's large list of `lang`: bands of words, band i holding the words
    of frequency 10^(-i/100), read from the data file inside the installed
    package."""
    path = pathlib.Path(wordfreq.available_languages("large")[lang]).resolve()
    package_dir = pathlib.Path(wordfreq.__file__).resolve().parent
    if package_dir not in path.parents:
        sys.exit(f"wordfreq data not inside the package: {path}")
    return wordfreq.read_cBpack(str(path))


def english_frequencies():
    """Frequency of each a-z word of English. A word with an apostrophe adds its
    frequency to each of its a-z pieces, since the tokenizer cuts it there."""
    freq = {}
    for band, words in enumerate(wordfreq_bands("en")):
        f = 10.0 ** (-band / 100)
        for w in words:
            pieces = [w] if SINGLE_WORD.fullmatch(w) else w.split("'") if "'" in w else []
            for p in pieces:
                if SINGLE_WORD.fullmatch(p):
                    freq[p] = freq.get(p, 0.0) + f
    return freq


def piece_frequencies(lang):
    """Frequency of each a-z piece that the tokenizer cuts out of the words of
    `lang` (it ends words at every byte that is not an ASCII letter, digit or
    underscore, so "wänden" gives "w" and "nden")."""
    freq = {}
    for band, words in enumerate(wordfreq_bands(lang)):
        f = 10.0 ** (-band / 100)
        for w in words:
            for run in WORD_RUN.findall(w.encode("utf-8")):
                p = run.decode("ascii").lower()
                if SINGLE_WORD.fullmatch(p):
                    freq[p] = freq.get(p, 0.0) + f
    return freq


def by_frequency(freq):
    """Words commonest first, ties in alphabetical order."""
    return sorted(freq, key=lambda w: (-freq[w], w))


def read_counts(path):
    """The rows of a tab-separated count file: word and its counts."""
    rows = []
    for line in path.read_text(encoding="ascii").splitlines():
        if line and not line.startswith("#"):
            word, *counts = line.split("\t")
            rows.append((word, [int(c) for c in counts]))
    return rows


def message_totals(path):
    """Each word's count over all samples."""
    return {w: sum(counts) for w, counts in read_counts(path)}


def message_shares(path):
    """Each word's share of the short-message counts: the samples' counts
    pooled, so each sample weighs by its number of words, as its messages do
    in the bytes to be saved."""
    totals = message_totals(path)
    words = sum(totals.values())
    return {w: c / words for w, c in totals.items()}


# --- Layout ----------------------------------------------------------------

def index_bits(local):
    """Bits of a local index under the starting table of its bit-length model:
    classes 0-8 (indices 0-255) cost log2(383) bits each, class and raw bits
    together, and every class above costs two bits more (half the frequency,
    one more raw bit)."""
    return 8.58 + 2 * max(0, local.bit_length() - 8)


def position_bits(pos):
    """Estimated bits of a word at global position `pos`: its local index, plus
    the naming of its block when that is not block 0, plus the next word's
    block naming after a block that predicts itself."""
    block = pos // EXPERT_SIZE
    bits = index_bits(pos % EXPERT_SIZE)
    if block != 0:
        bits += BLOCK_NAMING_BITS
    if block not in RETURNING_BLOCKS:
        bits += STICKY_BLOCK_BITS
    return bits


def fixed_positions():
    """Global positions that the requirements fix: the HEAD entries that are not
    built-in follow the 97 built-in entries, and the multi-word entries (bar the
    built-in phrase) follow the list entries before MULTI_WORD_START."""
    fixed = {}
    head_plain = [w for w in HEAD[:FIXED_HEAD] if w not in BUILT_IN] + HEAD[FIXED_HEAD:]
    for k, w in enumerate(head_plain):
        fixed[PRIORITY_ENTRIES + k] = w
    # The list holds HEAD[:30], then only plain entries up to the multi-word
    # block (the built-in entries are written last).
    first = PRIORITY_ENTRIES + len(head_plain) - len(HEAD[FIXED_HEAD:]) + (MULTI_WORD_START - FIXED_HEAD)
    for k, w in enumerate(w for w in MULTI_WORD if w not in BUILT_IN):
        fixed[first + k] = w
    return fixed


def reserve_block(block, words, free, layout):
    """Puts `words` at the lowest free positions of `block`."""
    slots = [p for p in range(block * EXPERT_SIZE, (block + 1) * EXPERT_SIZE) if p in free][:len(words)]
    for p, w in zip(slots, words):
        layout[p] = w
        free.discard(p)


def choose_english(count, taken):
    """The `count` commonest English words not in `taken`, kept single letters
    aside, ordered by their blend of wordfreq frequency and short-message
    share."""
    freq = english_frequencies()
    total = sum(freq.values())
    letters_out = {chr(c) for c in range(ord("a"), ord("z") + 1)} - set(KEPT_LETTERS)
    candidates = [w for w in by_frequency(freq) if w not in taken and w not in letters_out]
    chosen = candidates[:count]
    if len(chosen) != count:
        sys.exit(f"only {len(chosen)} English words to choose from, not {count}")
    if MESSAGE_ADD_MIN > 0:
        # Words the messages use often enough replace the rarest chosen words
        # (the candidates are in wordfreq order, so the added ones keep it).
        totals = message_totals(MESSAGE_COUNTS)
        added = [w for w in candidates[count:] if totals.get(w, 0) >= MESSAGE_ADD_MIN]
        if MESSAGE_ADD_UNKNOWN:
            known = set(freq)
            added += sorted((w for w in totals if w not in known and w not in taken and w not in letters_out
                             and totals[w] >= MESSAGE_ADD_MIN and SINGLE_WORD.fullmatch(w)),
                            key=lambda w: (-totals[w], w))
        chosen = chosen[:count - len(added)] + added
    shares = message_shares(MESSAGE_COUNTS)
    # Both terms are shares of all words: wordfreq's frequency over its total,
    # and the averaged short-message share, capped at MESSAGE_SHARE_CAP times
    # the wordfreq share.
    blend = {}
    for w in chosen:
        general = freq.get(w, 0.0) / total
        share = shares.get(w, 0.0)
        # A word wordfreq does not know is ranked by its share alone.
        capped = min(share, MESSAGE_SHARE_CAP * general) if w in freq else share
        blend[w] = (1 - MESSAGE_COUNT_WEIGHT) * general + MESSAGE_COUNT_WEIGHT * capped
    return by_frequency(blend)


def literal_run_words(english):
    """The words of `english` that open the block predicted after literal
    runs: those the messages show after such runs often enough, and in a large
    enough share of their uses, commonest there first."""
    if LITERAL_RUN_MIN <= 0:
        return []
    after_runs = {w: counts[0] for w, counts in read_counts(MESSAGE_CONTEXTS)}
    totals = message_totals(MESSAGE_COUNTS)
    words = [w for w in english if after_runs.get(w, 0) >= LITERAL_RUN_MIN
             and after_runs[w] >= LITERAL_RUN_SHARE * totals.get(w, 0)]
    return sorted(words, key=lambda w: (-after_runs[w], w))


def lone_literal_words(english, taken):
    """The words of `english` not in `taken` that join the contraction tails in
    the block predicted after a lone literal: those the messages show there
    often enough, and in a large enough share of their uses, commonest there
    first."""
    if LONE_LITERAL_MIN <= 0:
        return []
    after_lone = {w: counts[1] for w, counts in read_counts(MESSAGE_CONTEXTS)}
    totals = message_totals(MESSAGE_COUNTS)
    words = [w for w in english if w not in taken and after_lone.get(w, 0) >= LONE_LITERAL_MIN
             and after_lone[w] >= LONE_LITERAL_SHARE * totals.get(w, 0)]
    return sorted(words, key=lambda w: (-after_lone[w], w))


def choose_foreign(count, taken):
    """`count` pieces of foreign words not in `taken`: the languages' lists,
    commonest first, taken in turn."""
    lists = [by_frequency(piece_frequencies(lang)) for lang in FOREIGN_LANGUAGES]
    letters = {chr(c) for c in range(ord("a"), ord("z") + 1)}
    chosen = []
    seen = set(taken) | letters
    for depth in range(max(len(l) for l in lists)):
        for l in lists:
            if depth < len(l) and l[depth] not in seen:
                seen.add(l[depth])
                chosen.append(l[depth])
        if len(chosen) >= count:
            break
    return chosen[:count]


def sort_blocks(layout, movable, order):
    """Inside every block, the words at `movable` positions in `order` (their
    rank), the first at the lowest position."""
    rank = {w: i for i, w in enumerate(order)}
    for block in range(EXPERT_COUNT):
        slots = [p for p in range(block * EXPERT_SIZE, (block + 1) * EXPERT_SIZE) if p in movable]
        words = sorted((layout[p] for p in slots), key=rank.__getitem__)
        for p, w in zip(slots, words):
            layout[p] = w


def build_layout():
    """The vocabulary entries after the built-in ones, as a map from global
    position (97 .. 63,009) to entry."""
    layout = fixed_positions()
    free = set(range(PRIORITY_ENTRIES, VOCAB_ENTRIES)) - set(layout)
    reserve_block(AFTER_LITERAL_BLOCK, AFTER_LITERAL_WORDS, free, layout)
    foreign_slots = {p for p in free if p // EXPERT_SIZE == FOREIGN_BLOCK}
    free -= foreign_slots

    taken = set(layout.values()) | BUILT_IN | set(ABSENT_AFFIXES)
    english = choose_english(len(free), taken)
    run_words = literal_run_words(english)
    reserve_block(LITERAL_RUN_BLOCK, run_words, free, layout)
    placed = set(run_words)
    lone_words = lone_literal_words(english, placed)
    reserve_block(AFTER_LITERAL_BLOCK, lone_words, free, layout)
    placed |= set(lone_words)
    rest = [w for w in english if w not in placed]
    # Most frequent words first into the cheapest positions (ties to the
    # lower position), then each block's words sorted by frequency.
    for p, w in zip(sorted(free, key=lambda p: (position_bits(p), p)), rest):
        layout[p] = w
    sort_blocks(layout, free, rest)

    foreign = choose_foreign(len(foreign_slots), taken | set(english))
    for p, w in zip(sorted(foreign_slots), foreign):
        layout[p] = w
    return layout


def list_for_layout(layout):
    """The word list that makes the builder place every entry as in `layout`:
    HEAD[:30], then the other entries by position with the multi-word block
    at MULTI_WORD_START, then the required built-in entries not yet written."""
    plain = [layout[p] for p in range(PRIORITY_ENTRIES, VOCAB_ENTRIES)]
    rest = [w for w in plain if w not in HEAD[:FIXED_HEAD] and w not in MULTI_WORD]
    at = MULTI_WORD_START - FIXED_HEAD
    entries = HEAD[:FIXED_HEAD] + rest[:at] + MULTI_WORD + rest[at:]
    written = set(entries)
    return entries + [w for w in REQUIRED if w not in written]


def builder_order(entries):
    """The vocabulary order that the builder makes of `entries`: built-in
    entries first (only their membership matters here), then the others in
    list order."""
    return [w for w in entries if w not in BUILT_IN]


# --- Checks and output ------------------------------------------------------

def check_entries(entries, layout):
    """Stops with a message unless the list meets the vocabulary's needs and
    puts every entry where the layout wants it."""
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
    if entries[:FIXED_HEAD] != HEAD[:FIXED_HEAD]:
        problems.append("first entries differ from HEAD")
    after = [w for w in entries[FIXED_HEAD:] if w not in BUILT_IN][:len(HEAD) - FIXED_HEAD]
    if after != HEAD[FIXED_HEAD:]:
        problems.append(f"entries after the head begin {after}")
    present = set(entries)
    problems += [f"{w!r} missing" for w in REQUIRED if w not in present]
    problems += [f"{w!r} present" for w in ABSENT_AFFIXES if w in present]
    placed = builder_order(entries)
    wanted = [layout[p] for p in range(PRIORITY_ENTRIES, VOCAB_ENTRIES)]
    if placed != wanted:
        problems.append("the builder would not place the entries as laid out")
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
// (none after the last). Their order places every entry in its block of the
// vocabulary, commonest words at the lowest positions. It is stored as
// {len(chunks)} chunks of at most {CHUNK_BYTES} bytes, cut without regard to entries: only
// the concatenation of all chunks, in order, is the list. Changing it changes
// the vocabulary and so the meaning of every compressed stream.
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

    layout = build_layout()
    entries = list_for_layout(layout)
    check_entries(entries, layout)
    text = "\n".join(entries)
    args.header.write_bytes(render_header(text).encode("ascii"))
    if args.list:
        args.list.write_bytes(text.encode("ascii"))
    print(f"{len(entries)} entries, {len(text)} bytes -> {args.header}")


if __name__ == "__main__":
    main()
