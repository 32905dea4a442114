import subprocess
import sys

import pytest

import tokpak

STDERR_LINES = [
    "'' not found on disk. Loading embedded vocabulary chunks from binary...",
    "Loaded 63010 unique tokens (including N-Grams).",
    "Experts: 32 | Capacity/Exp: 1970",
    "[WARN] Router state '' not found on disk. Loading embedded router state from memory.",
]


def run_fresh(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)


def test_module_surface():
    public = sorted(n for n in dir(tokpak) if not n.startswith("__"))
    assert public == ["compress", "decompress"]
    assert tokpak.__doc__ == "tokpak Python extension module"
    assert tokpak.compress.__doc__.splitlines()[-1] == "Compresses a string into tokpak bytes"
    assert tokpak.decompress.__doc__.splitlines()[-1] == "Decompresses tokpak bytes back into a string"


def test_import_is_silent_and_first_call_reports_once():
    quiet = run_fresh("import tokpak")
    assert quiet.stdout == "" and quiet.stderr == ""
    loud = run_fresh("import tokpak; tokpak.compress(''); tokpak.decompress(b''); tokpak.compress('x')")
    assert loud.stdout == ""
    assert loud.stderr.splitlines() == STDERR_LINES


def test_first_call_may_be_decompress():
    r = run_fresh("import tokpak; assert tokpak.decompress(b'') == ''")
    assert r.stderr.splitlines() == STDERR_LINES


def test_empty_both_ways():
    assert tokpak.compress("") == b""
    assert tokpak.decompress(b"") == ""


def test_whitespace_only_stream():
    assert tokpak.compress("   \n") == bytes.fromhex("00042020200a0101")
    assert tokpak.decompress(bytes.fromhex("00042020200a0101")) == "   \n"


@pytest.mark.parametrize(
    "text",
    [
        "Hello, world!",
        "The THE the tHe",
        "  leading and trailing whitespace \t\r\n",
        "naïve café — 日本語のテキスト 🙂",
        "one of the best: New York, United States of America.",
        "x" * 50000 + " " * 40000 + "y",
        "\x00\x01 NUL bytes\x00",
    ],
)
def test_round_trip(text):
    assert tokpak.decompress(tokpak.compress(text)) == text


def test_str_bytes_bytearray_equivalent_and_deterministic():
    text = "Compressing the same text twice gives the same bytes. Ünïcödé too."
    first = tokpak.compress(text)
    tokpak.compress("something else in between")
    assert tokpak.compress(text) == first
    assert tokpak.compress(text.encode()) == first
    assert tokpak.compress(bytearray(text.encode())) == first
    assert tokpak.decompress(bytearray(first)) == text


@pytest.mark.parametrize("call", [
    lambda: tokpak.compress(5),
    lambda: tokpak.compress(None),
    lambda: tokpak.compress(text="x"),
    lambda: tokpak.decompress(None),
    lambda: tokpak.compress("\ud800"),
])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_non_utf8_input_fails_on_decompress():
    packed = tokpak.compress(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        tokpak.decompress(packed)


@pytest.mark.parametrize("damaged", [
    b"\x05\x00\x00",              # payload header byte 0
    b"\x05\x00\x09\x00",          # payload header byte past 8
    b"\x05\x00",                  # tokens claimed, no payload
])
def test_damaged_streams_raise_value_error(damaged):
    with pytest.raises(ValueError, match="corrupt"):
        tokpak.decompress(damaged)


def test_conformance_vectors(vectors_dir, vector_names):
    assert vector_names, "no conformance vectors found"
    for name in vector_names:
        text = (vectors_dir / f"{name}.txt").read_bytes()
        stream = (vectors_dir / f"{name}.tpk").read_bytes()
        assert tokpak.compress(text) == stream, name
        try:
            expected = text.decode("utf-8")
        except UnicodeDecodeError:
            continue  # restored through the byte-level path in the C++ tests
        assert tokpak.decompress(stream) == expected, name


def test_corpus_round_trips(corpus_files):
    for path in corpus_files:
        data = path.read_bytes()
        packed = tokpak.compress(data)
        assert len(packed) < len(data), path.name
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                tokpak.decompress(packed)
            continue
        assert tokpak.decompress(packed) == text, path.name
