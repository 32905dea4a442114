"""The `tokpak` command: compresses and restores files with tokpak.

    tokpak FILE...          writes FILE.tpk beside each FILE
    tokpak -d FILE.tpk...   restores FILE from each FILE.tpk
    tokpak -c FILE          writes to standard output
    tokpak -o OUT FILE      writes OUT
    tokpak < IN > OUT       standard input ('-' or no FILE) goes to standard output
    tokpak --bench FILE...  size, ratio and speed beside zlib and lzma

Files are handled as bytes, so any file round-trips, whatever its encoding.
Input files are never removed, and an existing output is replaced only with -f.
Every output file is written to a temporary file in its folder and renamed into
place once complete, so a failure leaves no partial output behind.
"""

import argparse
import os
import stat
import sys
import tempfile
import time
from collections.abc import Callable

import _tokpak_cli

SUFFIX = ".tpk"
STDIO = "-"


class CliError(Exception):
    """A failure reported as one line on standard error, exit status 1."""


def version() -> str:
    from importlib.metadata import PackageNotFoundError, version as dist_version

    try:
        return dist_version("tokpak")
    except PackageNotFoundError:
        return "unknown"


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="tokpak",
        description="Compress natural-language text with tokpak (FILE -> FILE.tpk), or restore it with -d.",
    )
    p.add_argument("files", nargs="*", metavar="FILE", help="input files; '-' or none reads standard input")
    p.add_argument("-d", "--decompress", action="store_true", help="restore FILE from FILE.tpk")
    p.add_argument("-c", "--stdout", action="store_true", help="write to standard output")
    p.add_argument("-o", "--output", metavar="OUT", help="name the output file (one input only)")
    p.add_argument("-f", "--force", action="store_true", help="overwrite an existing output file")
    p.add_argument("-k", "--keep", action="store_true", help="keep the input file (always the case)")
    p.add_argument("--bench", action="store_true", help="compare size and speed with zlib -9 and lzma -9")
    p.add_argument("--version", action="version", version=f"tokpak {version()}")
    args = p.parse_args(argv)
    if not args.files:
        args.files = [STDIO]
    if args.output is not None and args.stdout:
        p.error("-o and -c cannot be used together")
    if (args.output is not None or args.stdout) and len(args.files) > 1:
        p.error("-o and -c take a single input")
    return args


def display_name(path: str) -> str:
    return "(stdin)" if path == STDIO else path


def read_input(path: str) -> bytes:
    if path == STDIO:
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise CliError(f"{path}: {e.strerror or e}") from None


def output_path(args: argparse.Namespace, path: str) -> str | None:
    """The file to write, or None for standard output."""
    if args.output is not None:
        return str(args.output)
    if args.stdout or path == STDIO:
        return None
    if not args.decompress:
        return path + SUFFIX
    restored = path[: -len(SUFFIX)]
    if not path.endswith(SUFFIX) or not os.path.basename(restored):
        raise CliError(f"{path}: name does not end in {SUFFIX}; use -o to name the output or -c")
    return restored


def check_output(out: str, src: str, force: bool) -> None:
    """Refuses an output that exists (unless forced) or that is the input itself."""
    if not os.path.lexists(out):
        return
    if src != STDIO and os.path.exists(src) and os.path.samefile(src, out):
        raise CliError(f"{out}: output would replace the input")
    if not force:
        raise CliError(f"{out}: already exists; use -f to overwrite")
    if os.path.isdir(out):
        raise CliError(f"{out}: is a directory")


def transform(data: bytes, decompress: bool, name: str) -> bytes:
    """Runs the codec; any failure to decode is reported as damaged input."""
    if not decompress:
        return _tokpak_cli.compress(data)
    try:
        return _tokpak_cli.decompress(data)
    except (ValueError, IndexError, OverflowError, RuntimeError, MemoryError) as e:
        msg = str(e)
        if not msg.startswith("corrupt tokpak stream"):
            msg = f"not a tokpak stream, or a damaged one ({msg or type(e).__name__})"
        raise CliError(f"{name}: {msg}") from None


def new_file_mode(src: str) -> int:
    """The input's permission bits, or the umask's default for standard input."""
    if src != STDIO:
        return stat.S_IMODE(os.stat(src).st_mode)
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def publish(tmp: str, out: str, force: bool) -> None:
    """Moves the finished temporary file to its name. Without -f a hard link is
    used, which fails rather than replace a file created in the meantime."""
    if force:
        os.replace(tmp, out)
        return
    try:
        os.link(tmp, out)
    except FileExistsError:
        raise CliError(f"{out}: already exists; use -f to overwrite") from None
    except OSError:
        # File systems without hard links: the earlier check has to do.
        if os.path.lexists(out):
            raise CliError(f"{out}: already exists; use -f to overwrite") from None
        os.replace(tmp, out)
        return
    os.unlink(tmp)


def write_file(out: str, data: bytes, src: str, force: bool) -> None:
    """Writes data to out through a temporary file in the same folder."""
    folder = os.path.dirname(out) or "."
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(out)[:64] + ".", suffix=".tmp")
    except OSError as e:
        raise CliError(f"{out}: {e.strerror or e}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, new_file_mode(src))
        if src != STDIO:
            st = os.stat(src)
            os.utime(tmp, ns=(st.st_atime_ns, st.st_mtime_ns))
        publish(tmp, out, force)
    except OSError as e:
        raise CliError(f"{out}: {e.strerror or e}") from None
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)


def write_stdout(data: bytes, decompress: bool, force: bool) -> None:
    if not decompress and not force and sys.stdout.isatty():
        raise CliError("compressed data not written to a terminal; use -f to force")
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def process(args: argparse.Namespace, path: str) -> None:
    out = output_path(args, path)
    if out is not None:
        check_output(out, path, args.force)
    data = transform(read_input(path), args.decompress, display_name(path))
    if out is None:
        write_stdout(data, args.decompress, args.force)
    else:
        write_file(out, data, path, args.force)


# --------------------------------------------------------------------------
# --bench
# --------------------------------------------------------------------------

def best_seconds(fn: Callable[[bytes], bytes], arg: bytes, budget: float = 1.0) -> tuple[float, bytes]:
    """Best time of up to 10 runs; stops once the budget is spent (at least one run)."""
    best, result, spent = float("inf"), b"", 0.0
    for _ in range(10):
        t = time.perf_counter()
        result = fn(arg)
        elapsed = time.perf_counter() - t
        best, spent = min(best, elapsed), spent + elapsed
        if spent >= budget:
            break
    return best, result


def bench_codecs() -> list[tuple[str, Callable[[bytes], bytes], Callable[[bytes], bytes]]]:
    import lzma
    import zlib

    return [
        ("tokpak", _tokpak_cli.compress, _tokpak_cli.decompress),
        ("zlib-9", lambda d: zlib.compress(d, 9), zlib.decompress),
        ("lzma-9", lambda d: lzma.compress(d, preset=9), lzma.decompress),
    ]


def mb_per_s(size: int, seconds: float) -> str:
    # Decimal megabytes of input per second.
    return f"{size / 1e6 / seconds:.3g}" if seconds > 0 else "inf"


def bench_file(path: str) -> None:
    data = read_input(path)
    _tokpak_cli.compress(b"warm up")  # the first call builds the vocabulary; keep it out of the timings
    print(f"{display_name(path)}: {len(data):,} bytes")
    print(f"  {'codec':<8} {'bytes out':>12} {'ratio':>7} {'comp MB/s':>10} {'dec MB/s':>10}")
    for name, comp, decomp in bench_codecs():
        t_comp, packed = best_seconds(comp, data)
        t_dec, restored = best_seconds(decomp, packed)
        if restored != data:
            raise CliError(f"{display_name(path)}: {name} did not restore the input")
        ratio = f"{len(data) / len(packed):.3f}" if packed else "-"
        print(f"  {name:<8} {len(packed):>12,} {ratio:>7} {mb_per_s(len(data), t_comp):>10}"
              f" {mb_per_s(len(data), t_dec):>10}")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    status = 0
    for path in args.files:
        try:
            if args.bench:
                bench_file(path)
            else:
                process(args, path)
        except CliError as e:
            print(f"tokpak: {e}", file=sys.stderr)
            status = 1
        except KeyboardInterrupt:
            return 130
        except BrokenPipeError:
            # The reader went away; nothing more can be written.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
