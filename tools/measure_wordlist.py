#!/usr/bin/env python3
"""Measures word lists by the compressed size they give, beside a reference.

Each list is handed to the benchmark executable (build/cpp/tokpak_bench, made
by `make cpp`) through --wordlist, so no rebuild is needed. Measured are:

  - short messages: the non-empty lines of the short-message samples, each
    compressed on its own, either the lines at odd positions (held out: the
    word counts of tools/short_message_counts.tsv come from the even ones) or
    the even ones (for tuning);
  - whole files: every corpus file compressed as one text, in bits per byte.

A list is given as a plain word-list file (one entry per line), a C++ header
holding the embedded list (src/embedded_assets.h), or as git:REV for the
embedded list of a commit. The first list is the reference that the others
are compared with; by default it is the frequency-only list of git:981fd2d^.

    python3 tools/measure_wordlist.py [--half odd|even] [--no-files] LIST...
"""

import argparse
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FREQUENCY_ONLY = "git:981fd2d^"
SHORT_MESSAGE_FILES = ["rt-polarity-pos-sentences.txt", "ubuntu-irc-chat-2008-04-27.txt"]
STRING_LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def default_corpus():
    shared = os.environ.get("TOKPAK_SHARED_DIR")
    for base in ([pathlib.Path(shared)] if shared else []) + [ROOT.parent / "shared", pathlib.Path("/work/shared")]:
        if (base / "corpus").is_dir():
            return base / "corpus"
    sys.exit("corpus folder not found; set TOKPAK_SHARED_DIR")


def header_entries(text):
    """The word list held by the string literals of an embedded_assets.h."""
    body = text[text.index("EMBEDDED_VOCAB_CHUNKS"):]
    joined = "".join(STRING_LITERAL.findall(body))
    return joined.replace("\\n", "\n")


def list_text(source):
    """The word list named by `source` as text, one entry per line."""
    if source.startswith("git:"):
        header = subprocess.run(["git", "show", source[4:] + ":src/embedded_assets.h"], cwd=ROOT,
                                check=True, capture_output=True, text=True).stdout
        return header_entries(header)
    text = pathlib.Path(source).read_text(encoding="ascii")
    return header_entries(text) if source.endswith(".h") else text


def run_bench(bench, wordlist, files, lines):
    """{file name: (bytes in, bytes out)} from one benchmark run."""
    cmd = [str(bench), "--wordlist", wordlist] + (["--lines"] if lines else []) + [str(f) for f in files]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    sizes = {}
    for row in out.splitlines():
        if row and not row.startswith("#"):
            name, bytes_in, bytes_out = row.split("\t")[:3]
            sizes[name] = (int(bytes_in), int(bytes_out))
    return sizes


def message_files(samples, half, folder):
    """The chosen lines ("odd", "even" or "all") of each short-message
    sample's non-empty lines, written to `folder`, one file per sample under
    the sample's name."""
    start, step = {"odd": (1, 2), "even": (0, 2), "all": (0, 1)}[half]
    paths = []
    for sample in samples:
        lines = [l for l in pathlib.Path(sample).read_bytes().split(b"\n") if l]
        path = pathlib.Path(folder) / pathlib.Path(sample).name
        path.write_bytes(b"\n".join(lines[start::step]) + b"\n")
        paths.append(path)
    return paths


def measure(source, bench, messages, whole, folder, tag):
    wordlist = pathlib.Path(folder) / f"list-{tag}.txt"
    wordlist.write_text(list_text(source), encoding="ascii")
    result = {"messages": run_bench(bench, str(wordlist), messages, True)}
    result["files"] = run_bench(bench, str(wordlist), whole, False) if whole else {}
    return result


def percent(new, old):
    return 100.0 * (new - old) / old


def report(sources, results, half):
    ref = results[0]
    print(f"Short messages ({half} lines, each compressed on its own): compressed bytes")
    names = list(ref["messages"])
    print("  " + "list".ljust(28) + "".join(n.split("-")[0].rjust(14) for n in names) + "total".rjust(12) + "vs ref".rjust(9))
    ref_total = sum(out for _, out in ref["messages"].values())
    for source, res in zip(sources, results):
        sizes = [res["messages"][n][1] for n in names]
        total = sum(sizes)
        print("  " + source[-28:].ljust(28) + "".join(f"{s:14,}" for s in sizes)
              + f"{total:12,}" + f"{percent(total, ref_total):+8.2f}%")
    if not ref["files"]:
        return
    print("Whole files: bits per byte (change against the reference)")
    print("  " + "file".ljust(44) + "".join(s[-20:].rjust(22) for s in sources))
    worst = [0.0] * len(sources)
    for name in ref["files"]:
        ref_in, ref_out = ref["files"][name]
        cells = []
        for k, res in enumerate(results):
            bytes_in, bytes_out = res["files"][name]
            change = percent(bytes_out, ref_out)
            worst[k] = max(worst[k], change)
            cells.append(f"{8.0 * bytes_out / bytes_in:.4f} ({change:+.2f}%)".rjust(22))
        print("  " + name[:44].ljust(44) + "".join(cells))
    print("  " + "worst change".ljust(44) + "".join(f"{w:+.2f}%".rjust(22) for w in worst))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("lists", nargs="*", help="word lists: plain files, embedded_assets.h files or git:REV")
    parser.add_argument("--reference", default=FREQUENCY_ONLY, help=f"list compared against (default {FREQUENCY_ONLY})")
    parser.add_argument("--half", choices=["odd", "even"], default="odd", help="which short-message lines")
    parser.add_argument("--no-files", action="store_true", help="short messages only")
    parser.add_argument("--bench", type=pathlib.Path, default=ROOT / "build" / "cpp" / "tokpak_bench")
    parser.add_argument("--corpus", type=pathlib.Path, default=None)
    args = parser.parse_args()
    corpus = args.corpus or default_corpus()
    sources = [args.reference] + (args.lists or [str(ROOT / "src" / "embedded_assets.h")])
    whole = [] if args.no_files else sorted(p for p in corpus.iterdir() if p.name != "MANIFEST.tsv")
    with tempfile.TemporaryDirectory() as folder:
        messages = message_files([corpus / name for name in SHORT_MESSAGE_FILES], args.half, folder)
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            jobs = [pool.submit(measure, s, args.bench, messages, whole, folder, k) for k, s in enumerate(sources)]
            results = [j.result() for j in jobs]
    report(sources, results, args.half)


if __name__ == "__main__":
    main()
