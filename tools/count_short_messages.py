#!/usr/bin/env python3
"""Counts the words of short messages, for the ordering of the word list.

Writes tools/short_message_counts.tsv: how often each a-z word occurs in two
samples of short English messages from the shared corpus, one-sentence movie
reviews (rt-polarity-pos-sentences.txt) and a day of a help channel's chat
(ubuntu-irc-chat-2008-04-27.txt). gen_wordlist.py blends these counts into
wordfreq's frequencies to order the words it has already chosen.

Only every other non-empty line is counted: the lines at even positions
(0, 2, 4, ... among the non-empty lines). The lines at odd positions are held
out, so that measurements of short-message compression on them are not made on
text the counts were taken from.

Words are cut as the compressor's raw tokenizer cuts them: runs of ASCII
letters, digits and underscores; runs holding a digit or an underscore are
dropped, the rest are lower-cased.

It also writes tools/short_message_contexts.tsv: how often each word comes
right after a literal, in two columns by the expert that the router then
predicts for the next word: the literal expert (31), after a run of literals,
or expert 1, after a lone literal such as a comma, a hyphen or an
apostrophe. The router's built-in row for expert
31 predicts expert 1 at first, but each literal that follows a literal
counts for expert 31, so after a run such as the time stamp and nick
brackets of a chat line ("[04:46] <") it predicts 31. The count follows that
row through each message: every raw token that is not an a-z word is taken
for a literal, and every a-z word for a word of expert 0 (expert 1 for the
contraction tails "s", "t", "ll" and "ve"), since the count cannot know the
word list it will shape.

    python3 tools/count_short_messages.py [CORPUS_DIR]

CORPUS_DIR defaults to the TOKPAK_SHARED_DIR environment variable's corpus
folder, else ../shared/corpus beside the project.
"""

import collections
import os
import pathlib
import re
import sys

SAMPLES = ["rt-polarity-pos-sentences.txt", "ubuntu-irc-chat-2008-04-27.txt"]
WORD_RUN = re.compile(rb"[A-Za-z0-9_]+")
LETTERS = re.compile(rb"[A-Za-z]+")


def counted_lines(data):
    """The non-empty lines at even positions among the non-empty lines."""
    lines = [line for line in data.split(b"\n") if line]
    return lines[0::2]


def count_words(lines):
    counts = collections.Counter()
    for line in lines:
        for run in WORD_RUN.findall(line):
            if LETTERS.fullmatch(run):
                counts[run.lower().decode("ascii")] += 1
    return counts


# Raw tokens: runs of word bytes, and runs of other bytes that are not
# whitespace.
RAW_TOKEN = re.compile(rb"[A-Za-z0-9_]+|[^A-Za-z0-9_\s]+")
LITERAL_EXPERT = 31
CONTRACTION_TAILS = {"s", "t", "ll", "ve"}


def predicted_after(row, prev):
    """The router's prediction from `row` after expert `prev`: the largest
    count, staying with `prev` on a tie, else the lowest such column."""
    top = max(row)
    return prev if row[prev] == top else row.index(top)


def count_after_literals(lines):
    """Per word, how often it follows a literal where the router's row for the
    literal expert (built-in: 4 for expert 1, 1 elsewhere) predicts the
    literal expert again, and how often where it predicts expert 1: two
    counters, in that order."""
    after_runs = collections.Counter()
    after_single = collections.Counter()
    for line in lines:
        row = [1] * 32
        row[1] = 4
        after_literal = False
        for tok in RAW_TOKEN.findall(line):
            if LETTERS.fullmatch(tok):
                w = tok.lower().decode("ascii")
                if after_literal:
                    predicted = predicted_after(row, LITERAL_EXPERT)
                    if predicted == LITERAL_EXPERT:
                        after_runs[w] += 1
                    elif predicted == 1:
                        after_single[w] += 1
                    row[1 if w in CONTRACTION_TAILS else 0] += 1
                after_literal = False
            else:
                if after_literal:
                    row[LITERAL_EXPERT] += 1
                after_literal = True
    return after_runs, after_single


def default_corpus_dir(root):
    shared = os.environ.get("TOKPAK_SHARED_DIR")
    return pathlib.Path(shared) / "corpus" if shared else root.parent / "shared" / "corpus"


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    corpus = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default_corpus_dir(root)
    per_sample = [count_words(counted_lines((corpus / name).read_bytes())) for name in SAMPLES]
    words = sorted(set().union(*per_sample))
    out = root / "tools" / "short_message_counts.tsv"
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write("# Word counts of short messages, made by tools/count_short_messages.py from the\n")
        f.write("# non-empty lines at even positions (0, 2, 4, ...) of two corpus files; the\n")
        f.write("# lines at odd positions are held out. Columns: word, then one count per file:\n")
        f.write("# word\t" + "\t".join(SAMPLES) + "\n")
        for w in words:
            f.write(w + "\t" + "\t".join(str(c[w]) for c in per_sample) + "\n")
    print(f"{len(words)} words -> {out}")

    samples = [counted_lines((corpus / name).read_bytes()) for name in SAMPLES]
    after_runs, after_single = collections.Counter(), collections.Counter()
    for lines in samples:
        runs, single = count_after_literals(lines)
        after_runs += runs
        after_single += single
    words = sorted(set(after_runs) | set(after_single))
    out = root / "tools" / "short_message_contexts.tsv"
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write("# Word contexts in short messages, made by tools/count_short_messages.py from\n")
        f.write("# the same lines as short_message_counts.tsv: how often each word follows a\n")
        f.write("# literal where the router predicts the literal expert (after a run of\n")
        f.write("# literals), and where it predicts expert 1 (after a lone literal), in both files.\n")
        f.write("# word\tafter_literal_run\tafter_lone_literal\n")
        for w in words:
            f.write(f"{w}\t{after_runs[w]}\t{after_single[w]}\n")
    print(f"{len(words)} words -> {out}")


if __name__ == "__main__":
    main()
