"""Compresses and restores each text of the shared corpus (or a bundled sample)
with tokpak, with zlib level 9 beside it for comparison."""

import os
import sys
import time
import zlib
from pathlib import Path

import tokpak
import _tokpak_cli  # byte-level twin of tokpak, for texts that are not UTF-8

SAMPLE = Path(__file__).with_name("sample.txt")


def corpus_files(args):
    if args:
        return [Path(a) for a in args]
    for root in (os.environ.get("TOKPAK_SHARED_DIR"), Path(__file__).resolve().parents[2] / "shared", "/work/shared"):
        if root and (Path(root) / "corpus").is_dir():
            return sorted(p for p in (Path(root) / "corpus").iterdir() if p.name != "MANIFEST.tsv")
    return [SAMPLE]


def best_time(fn, arg, runs):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        out = fn(arg)
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    t = time.perf_counter()
    tokpak.compress("warm up")  # first call builds the vocabulary and router
    first_call_ms = (time.perf_counter() - t) * 1000
    print(f"\nfirst call (engine build): {first_call_ms:.1f} ms\n")

    header = f"{'file':44} {'bytes':>10} {'tokpak':>10} {'ratio':>6} {'bpb':>5} {'comp MB/s':>9} {'dec MB/s':>9} {'ok':>3}   {'zlib-9':>10} {'ratio':>6} {'bpb':>5}"
    print(header)
    print("-" * len(header))
    totals = [0, 0, 0]
    for path in corpus_files(sys.argv[1:]):
        data = path.read_bytes()
        try:
            text = data.decode("utf-8")
            compress, decompress = tokpak.compress, tokpak.decompress
        except UnicodeDecodeError:
            text = data
            compress, decompress = _tokpak_cli.compress, _tokpak_cli.decompress
        runs = 3 if len(data) < 2_000_000 else 1
        tc, packed = best_time(compress, text, runs)
        td, restored = best_time(decompress, packed, runs)
        ok = restored == text
        z = zlib.compress(data, 9)
        mb = len(data) / 1e6
        totals[0] += len(data)
        totals[1] += len(packed)
        totals[2] += len(z)
        print(f"{path.name[:44]:44} {len(data):10d} {len(packed):10d} {len(data)/len(packed):6.2f} "
              f"{8*len(packed)/len(data):5.2f} {mb/tc:9.1f} {mb/td:9.1f} {'yes' if ok else 'NO':>3}   "
              f"{len(z):10d} {len(data)/len(z):6.2f} {8*len(z)/len(data):5.2f}")
        if not ok:
            sys.exit(f"round trip failed for {path}")
    print("-" * len(header))
    print(f"{'total':44} {totals[0]:10d} {totals[1]:10d} {totals[0]/totals[1]:6.2f} {8*totals[1]/totals[0]:5.2f} "
          f"{'':9} {'':9} {'':3}   {totals[2]:10d} {totals[0]/totals[2]:6.2f} {8*totals[2]/totals[0]:5.2f}")


if __name__ == "__main__":
    main()
