"""The exact streams of the corpus and of a few short texts, pinned by their
SHA-256: any change of the stream format, the word list or the coder's choices
shows up here. Regenerate with `python tests/python/test_golden.py` only when
such a change is intended."""

import hashlib
import json
import sys
from pathlib import Path

import _tokpak_cli

GOLDEN = Path(__file__).with_name("golden_streams.json")

SHORT_TEXTS = {
    "hello": "Hello, world!",
    "casing": "The THE the tHe New York NEW YORK",
    "phrases": "one of the best things in the united states, as a matter of fact",
    "repeats": "the the the the " * 20,
    "whitespace": "  \t lead\r\n\r\ntrail  \n",
    "unicode": "naïve café — 日本語 🙂",
}


def current_hashes(corpus_files):
    hashes = {}
    for name, text in SHORT_TEXTS.items():
        hashes[f"short/{name}"] = hashlib.sha256(_tokpak_cli.compress(text.encode())).hexdigest()
    for path in corpus_files:
        hashes[f"corpus/{path.name}"] = hashlib.sha256(_tokpak_cli.compress(path.read_bytes())).hexdigest()
    return hashes


def test_streams_unchanged(corpus_files):
    expected = json.loads(GOLDEN.read_text())
    assert current_hashes(corpus_files) == expected


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    from conftest import shared_dir

    files = sorted(p for p in (shared_dir() / "corpus").iterdir() if p.name != "MANIFEST.tsv")
    GOLDEN.write_text(json.dumps(current_hashes(files), indent=1, sort_keys=True) + "\n")
    print(f"wrote {GOLDEN}")
