"""The installed `tokpak` command, run as a user would: in a subprocess, in a
temporary folder."""

import subprocess
import sys
from importlib.metadata import version
from pathlib import Path

import pytest

TOKPAK = Path(sys.executable).parent / "tokpak"

ENGLISH = ("It was the best of times, it was the worst of times, it was the age of wisdom.\n" * 20).encode()
NOT_UTF8 = b"\xff\xfe caf\xe9 na\xefve \x00\x80 r\xe9sum\xe9\r\n\tend"


def run(*args, cwd, stdin=b""):
    return subprocess.run([str(TOKPAK), *map(str, args)], cwd=cwd, input=stdin, capture_output=True, timeout=60)


def assert_refused(r, *words):
    """Exit status 1 and one 'tokpak: ' line on stderr naming the problem."""
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tokpak: "), r.stderr
    for w in words:
        assert w in lines[0]


def leftovers(folder, *expected):
    return sorted(p.name for p in folder.iterdir() if p.name not in expected)


@pytest.fixture(scope="module")
def english_stream():
    r = subprocess.run([str(TOKPAK), "-c"], input=ENGLISH, capture_output=True, check=True)
    return r.stdout


@pytest.mark.parametrize("data", [ENGLISH, NOT_UTF8, b""], ids=["english", "not-utf8", "empty"])
def test_file_round_trip_keeps_input(tmp_path, data):
    src = tmp_path / "doc.txt"
    src.write_bytes(data)
    src.chmod(0o640)
    assert run("doc.txt", cwd=tmp_path).returncode == 0
    assert src.read_bytes() == data  # the input stays
    packed = tmp_path / "doc.txt.tpk"
    assert packed.stat().st_mode & 0o777 == 0o640  # permissions follow the input
    src.unlink()
    r = run("-d", "doc.txt.tpk", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""
    assert src.read_bytes() == data
    assert packed.exists()
    assert leftovers(tmp_path, "doc.txt", "doc.txt.tpk") == []


@pytest.mark.parametrize("data", [ENGLISH, NOT_UTF8])
@pytest.mark.parametrize("name", [None, "-"])
def test_stdin_to_stdout(tmp_path, data, name):
    extra = [name] if name else []
    packed = run(*extra, cwd=tmp_path, stdin=data)
    assert packed.returncode == 0 and packed.stderr == b""
    restored = run("-d", *extra, cwd=tmp_path, stdin=packed.stdout)
    assert restored.returncode == 0 and restored.stdout == data
    assert leftovers(tmp_path) == []


def test_c_and_o(tmp_path, english_stream):
    (tmp_path / "a.txt").write_bytes(ENGLISH)
    r = run("-c", "a.txt", cwd=tmp_path)
    assert r.stdout == english_stream
    assert leftovers(tmp_path, "a.txt") == []  # -c creates no file

    assert run("-o", "packed.bin", "a.txt", cwd=tmp_path).returncode == 0
    assert (tmp_path / "packed.bin").read_bytes() == english_stream
    # -d with -o or -c accepts any name; stdin with -o writes the file
    assert run("-d", "-c", "packed.bin", cwd=tmp_path).stdout == ENGLISH
    assert run("-d", "-o", "b.txt", "-", cwd=tmp_path, stdin=english_stream).returncode == 0
    assert (tmp_path / "b.txt").read_bytes() == ENGLISH


@pytest.mark.parametrize("args, existing", [
    (["a.txt"], "a.txt.tpk"),
    (["-o", "x", "a.txt"], "x"),
    (["-d", "a.tpk"], "a"),
])
def test_existing_output_needs_force(tmp_path, english_stream, args, existing):
    (tmp_path / "a.txt").write_bytes(ENGLISH)
    (tmp_path / "a.tpk").write_bytes(english_stream)
    (tmp_path / existing).write_bytes(b"keep me")
    assert_refused(run(*args, cwd=tmp_path), existing, "already exists", "-f")
    assert (tmp_path / existing).read_bytes() == b"keep me"

    assert run("-f", *args, cwd=tmp_path).returncode == 0
    assert (tmp_path / existing).read_bytes() == (ENGLISH if "-d" in args else english_stream)
    assert leftovers(tmp_path, "a.txt", "a.tpk", existing) == []


def test_output_never_replaces_input(tmp_path):
    (tmp_path / "a.txt").write_bytes(ENGLISH)
    assert_refused(run("-f", "-o", "a.txt", "a.txt", cwd=tmp_path), "input")
    assert (tmp_path / "a.txt").read_bytes() == ENGLISH


def damaged_streams(stream):
    flipped = bytearray(stream)
    flipped[len(stream) // 2] ^= 0x55
    return {
        "truncated": stream[: len(stream) // 2],
        "flipped": bytes(flipped),
        "huge-header": b"\xff\xff\xff\xff\x0f\x00\x01",
        "junk": b"\xff" * 20,
        "plain-text": b"hello, this is not compressed\n",
    }


@pytest.mark.parametrize("kind", ["truncated", "flipped", "huge-header", "junk", "plain-text"])
def test_damaged_input_leaves_no_output(tmp_path, english_stream, kind):
    (tmp_path / "bad.txt.tpk").write_bytes(damaged_streams(english_stream)[kind])
    assert_refused(run("-d", "bad.txt.tpk", cwd=tmp_path), "bad.txt.tpk", "stream")
    assert leftovers(tmp_path, "bad.txt.tpk") == []  # neither output nor temporary file


@pytest.mark.parametrize("args, words", [
    (["missing.txt"], ["missing.txt", "No such file"]),
    (["-d", "missing.txt.tpk"], ["missing.txt.tpk", "No such file"]),
    (["-d", "plain.txt"], ["plain.txt", ".tpk", "-o"]),
])
def test_bad_input_names(tmp_path, args, words):
    (tmp_path / "plain.txt").write_bytes(ENGLISH)
    assert_refused(run(*args, cwd=tmp_path), *words)
    assert leftovers(tmp_path, "plain.txt") == []


def test_several_files_continue_past_a_failure(tmp_path):
    (tmp_path / "a.txt").write_bytes(ENGLISH)
    (tmp_path / "c.txt").write_bytes(NOT_UTF8)
    r = run("a.txt", "missing.txt", "c.txt", cwd=tmp_path)
    assert_refused(r, "missing.txt")
    assert leftovers(tmp_path, "a.txt", "c.txt") == ["a.txt.tpk", "c.txt.tpk"]


def test_version_and_bench(tmp_path):
    r = run("--version", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.decode().strip() == f"tokpak {version('tokpak')}"

    (tmp_path / "a.txt").write_bytes(ENGLISH)
    r = run("--bench", "a.txt", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    rows = {line.split()[0]: line.split() for line in r.stdout.decode().splitlines()[2:]}
    assert sorted(rows) == ["lzma-9", "tokpak", "zlib-9"]
    assert all(len(cols) == 5 for cols in rows.values())
    assert leftovers(tmp_path, "a.txt") == []
