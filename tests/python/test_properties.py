"""Properties that hold for every input: generated texts and bytes come back
exactly, fields too long for one record are split and joined back, and a
damaged or forged stream is refused with ValueError instead of crashing or
running away with memory."""

import resource
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import _tokpak_cli
import tokpak
from conftest import shared_dir

# Every character Python counts as whitespace, so spacing groups of any
# make-up occur (NUL is added where runs are drawn).
WHITESPACE = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"
SEPARATORS = [" ", " ", " ", "", "  ", "\n", "\t", "\r\n", "\n\n", ", ", ". ", "; ", " -- ", "\x00", *WHITESPACE]
# Vocabulary words in their casings, phrases, contractions, digits and words
# that are no vocabulary entry, so every record kind is drawn.
WORDS = ["the", "The", "THE", "tHe", "of", "and", "New York", "new york", "united states", "don't", "It's",
         "house", "HOUSE", "McDonald", "naïve", "café", "日本語", "Ωμέγα", "42", "3.14", "x_y", "🙂", "zzqx"]

words = st.one_of(st.sampled_from(WORDS), st.text(alphabet="abcdefghijklmnopqrstuvwxyzABCXYZ'", max_size=12))
sentences = st.lists(st.tuples(words, st.sampled_from(SEPARATORS)), max_size=80).map(
    lambda pairs: "".join(w + s for w, s in pairs))
whitespace_runs = st.text(alphabet=WHITESPACE + "\x00", max_size=200)
repeats = st.tuples(st.one_of(sentences, st.text(max_size=20)), st.integers(2, 3000)).map(lambda p: p[0] * p[1])
texts = st.one_of(sentences, st.text(max_size=300), whitespace_runs, repeats,
                  st.lists(st.one_of(sentences, st.text(max_size=30), whitespace_runs), max_size=6).map("".join))


@settings(max_examples=1500, deadline=None)
@given(texts)
def test_texts_round_trip(text):
    assert tokpak.decompress(tokpak.compress(text)) == text


@settings(max_examples=1000, deadline=None)
@given(st.one_of(st.binary(max_size=600), st.builds(lambda b, n: b * n, st.binary(min_size=1, max_size=8),
                                                     st.integers(2, 2000))))
def test_bytes_round_trip(data):
    assert _tokpak_cli.decompress(_tokpak_cli.compress(data)) == data


# One record carries at most 32,767 bytes of word or of spacing; longer ones
# are cut into several records, around that limit and its multiples.
LONG = 32767


@pytest.mark.parametrize("data", [
    b"w" * LONG + b" end",
    b"w" * (LONG + 1) + b" end",
    b"lead " + b"x" * (2 * LONG + 5) + b"\n" * (LONG + 1) + b"tail",
    b"a" + b" " * LONG + b"b" + b" " * (LONG + 1) + b"c" + b"\t" * (3 * LONG + 2),
    b"\n" * (2 * LONG + 1),                            # leading whitespace only
    "é".encode() * (LONG // 2 + 7) + b" " + b"\xff" * (LONG + 3),
    (b"y" * 40000 + b"  ") * 3,                        # long words repeated: copies of cut tokens
], ids=["word-at-limit", "word-past-limit", "word-and-spacing", "spacings", "leading", "non-ascii", "copies"])
def test_long_fields_round_trip(data):
    assert _tokpak_cli.decompress(_tokpak_cli.compress(data)) == data


@pytest.fixture(scope="module")
def corpus_stream():
    text = (shared_dir() / "corpus" / "canterbury-alice29.txt").read_bytes()[:20000]
    return _tokpak_cli.compress(text)


def decodes_or_refuses(data):
    """Damage may go unnoticed (the result is then some bytes), but it must
    never crash the process or raise anything but ValueError."""
    try:
        assert isinstance(_tokpak_cli.decompress(data), bytes)
    except ValueError:
        pass


@settings(max_examples=1000, deadline=None)
@given(st.data())
def test_flipped_byte_is_refused_or_decodes(corpus_stream, data):
    pos = data.draw(st.integers(0, len(corpus_stream) - 1))
    mask = data.draw(st.integers(1, 255))
    damaged = bytearray(corpus_stream)
    damaged[pos] ^= mask
    decodes_or_refuses(bytes(damaged))


@settings(max_examples=500, deadline=None)
@given(st.data())
def test_truncated_stream_is_refused_or_decodes(corpus_stream, data):
    decodes_or_refuses(corpus_stream[: data.draw(st.integers(0, len(corpus_stream) - 1))])


def test_every_truncation_of_a_short_stream_is_refused():
    # Cut at 168 of its 244 bytes, this stream has been seen to decode to 678
    # bytes ending in " of the of the": once the payload runs out with the
    # coder back in its starting state, further records cost nothing.
    text = (shared_dir() / "corpus" / "canterbury-alice29.txt").read_bytes()[2000:2600]
    stream = _tokpak_cli.compress(text)
    accepted = []
    for cut in range(1, len(stream)):
        try:
            accepted.append((cut, _tokpak_cli.decompress(stream[:cut])[-40:]))
        except ValueError:
            pass
    assert accepted == []


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


# A few bytes claiming millions of tokens: the header alone must not make the
# decoder reserve memory for them, and the payload runs dry long before.
@pytest.mark.parametrize("count", [5_000_000, 2**31 - 1])
@pytest.mark.parametrize("payload", ["0101", "0105", "08ffffffffffffffff", "04ffffffff00000000"])
def test_forged_token_count_is_refused(count, payload):
    with pytest.raises(ValueError):
        _tokpak_cli.decompress(varint(count) + b"\x00" + bytes.fromhex(payload))


# Found by fuzzing the decoder: a 30-byte header varint (its groups past 64
# bits dropped) claims 946,921,933 tokens; after three records the payload is
# used up with the coder back in its starting state, and from there every
# record ("of the ") decodes without reading anything. A stream no compressor
# made must be refused, not expanded until memory runs out.
RUNAWAY_STREAM = bytes.fromhex("cd" + "c3" * 28 + "280001a6090004c1706c757461726368494f09ccf80072"
                               "0000000000")
# A sound stream of 15 bytes: one empty literal record, then a copy of it
# 2,147,483,646 tokens long. It decodes to nothing; that must not take
# gigabytes either.
EMPTY_TOKENS_STREAM = bytes.fromhex("ffffffff0700080446abfff732735f")


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


@pytest.mark.parametrize("stream, allowed", [
    (RUNAWAY_STREAM, {"ValueError"}),
    (EMPTY_TOKENS_STREAM, {"ValueError", "b''"}),
], ids=["runaway", "empty-tokens"])
def test_tiny_stream_claiming_huge_output_stays_within_memory(stream, allowed):
    code = ("import sys, _tokpak_cli\n"
            "try:\n"
            "    print(repr(_tokpak_cli.decompress(sys.stdin.buffer.read()))[:40])\n"
            "except Exception as e:\n"
            "    print(type(e).__name__)\n")
    r = subprocess.run([sys.executable, "-c", code], input=stream, capture_output=True, timeout=120,
                       preexec_fn=limit_address_space)
    assert r.stdout.decode().strip() in allowed, (r.stdout, r.stderr[-500:])
