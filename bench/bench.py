"""Side-by-side benchmark of tokpak against general-purpose compressors.

Two modes, measured in one run:
  files  every file of the corpus compressed whole: size, bits per byte, ratio,
         compression and decompression speed, round trip, and peak memory on the
         largest file;
  lines  every line of a file compressed on its own, as short messages would be:
         tokpak beside zstd 19 with a trained dictionary, brotli 11 and raw deflate.
and tokpak's peak memory on a long text (LARGE_TEXT_BYTES, made from the
corpus's lines in a fixed shuffled order), and the compressed sizes that the
embedded word list gives beside those of the frequency-only list it was tuned
from (through the C++ benchmark executable, which takes a word-list file).

Every measurement runs in a fresh worker process (this script re-invoked with
--worker CODEC), so one codec's allocations and caches never affect another's.
The worker prints its result as one JSON document on its standard output.

  python bench/bench.py                 full run over the shared corpus (a few minutes)
  python bench/bench.py --quick         three small files, one run each, nothing written
  python bench/bench.py DIR_OR_FILE...  other inputs
"""

import argparse
import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
RESULTS_DIR = BENCH_DIR / "results"

FILE_CODECS = ["tokpak", "zlib-9", "bz2-9", "lzma-9e", "zstd-3", "zstd-19", "brotli-11", "ppmd-8"]
LINE_CODECS = ["tokpak", "zstd-19-dict", "zstd-19", "brotli-11", "deflate-9"]
DEFAULT_LINE_FILES = ["rt-polarity-pos-sentences.txt", "ubuntu-irc-chat-2008-04-27.txt"]
QUICK_LINES = 1000
MAX_FAST_RUNS = 20            # most timed runs of a measurement faster than --min-time

PPMD_MEMORY = 16 << 20        # PPMd model memory; 64 MB gains only ~1% on the 4 MB bible
ZSTD_DICT_SIZE = 32 << 10     # dictionary trained for the short-message mode
LARGE_TEXT_BYTES = 100 << 20  # the long text of the memory measurement
MB = 1e6                      # speeds are in decimal megabytes of input per second


# --------------------------------------------------------------------------
# Codecs (imported lazily so an idle worker carries none of them)
# --------------------------------------------------------------------------

def tokpak_pair(data):
    """tokpak's public module takes text: UTF-8 input goes through it as str,
    anything else through the byte-exact private entry point.
    Returns (payload, compress, decompress, route)."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        import _tokpak_cli
        return data, _tokpak_cli.compress, _tokpak_cli.decompress, "bytes"
    import tokpak
    return text, tokpak.compress, tokpak.decompress, "text"


def zstd_pair(level, dictionary=None):
    import zstandard
    if dictionary is None:
        return (zstandard.ZstdCompressor(level=level).compress,
                zstandard.ZstdDecompressor().decompress)
    # Both sides hold the dictionary, so its id need not travel in every frame.
    dictionary.precompute_compress(level=level)
    return (zstandard.ZstdCompressor(level=level, dict_data=dictionary, write_dict_id=False).compress,
            zstandard.ZstdDecompressor(dict_data=dictionary).decompress)


def byte_codec(name):
    """(compress, decompress) on bytes for every codec except tokpak."""
    if name == "zlib-9":
        import zlib
        return (lambda d: zlib.compress(d, 9)), zlib.decompress
    if name == "deflate-9":
        import zlib
        return (lambda d: deflate_raw(zlib, d)), (lambda c: zlib.decompress(c, -15))
    if name == "bz2-9":
        import bz2
        return (lambda d: bz2.compress(d, 9)), bz2.decompress
    if name == "lzma-9e":
        import lzma
        return (lambda d: lzma.compress(d, preset=9 | lzma.PRESET_EXTREME)), lzma.decompress
    if name == "zstd-3":
        return zstd_pair(3)
    if name == "zstd-19":
        return zstd_pair(19)
    if name == "brotli-11":
        import brotli
        return (lambda d: brotli.compress(d, quality=11)), brotli.decompress
    if name == "ppmd-8":
        import pyppmd
        return (lambda d: pyppmd.compress(d, max_order=8, mem_size=PPMD_MEMORY),
                lambda c: pyppmd.decompress(c, max_order=8, mem_size=PPMD_MEMORY))
    raise ValueError(f"unknown codec {name}")


def deflate_raw(zlib, data):
    """Deflate without the zlib header and checksum (window bits -15): 6 bytes
    less per message, which matters for short ones."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def prepare(codec, data):
    """The payload a codec is given for `data`, with its functions."""
    if codec == "tokpak":
        return tokpak_pair(data)
    compress, decompress = byte_codec(codec)
    return data, compress, decompress, "bytes"


def warm_up(codec):
    """One tiny call so one-off set-up work stays out of the timed runs; for
    tokpak both its text and its byte entry points."""
    samples = [b"Warm-up text, not measured.", b"Warm-up bytes \xff, not UTF-8."]
    for sample in samples if codec == "tokpak" else samples[:1]:
        payload, compress, decompress, _ = prepare(codec, sample)
        decompress(compress(payload))


# --------------------------------------------------------------------------
# Timing
# --------------------------------------------------------------------------

def best_of(fn, arg, job):
    """Fastest of the calls made, and how many. At least one call; then no
    more once job["budget"] seconds have gone (slow codecs on big files run
    once); otherwise up to job["max_runs"] calls, and more (at most
    MAX_FAST_RUNS) while under job["min_time"] seconds, so that fast
    measurements are not a single sample of a busy machine.
    Returns (best seconds, runs, last result)."""
    best, spent, runs, out = float("inf"), 0.0, 0, None
    while runs == 0 or (spent < job["budget"] and (
            runs < job["max_runs"] or (spent < job["min_time"] and runs < MAX_FAST_RUNS))):
        out = None
        start = time.perf_counter()
        out = fn(arg)
        took = time.perf_counter() - start
        best, spent, runs = min(best, took), spent + took, runs + 1
    return best, runs, out


def read_lines(path, limit=None):
    """The non-empty lines of a file, without their line feeds."""
    lines = [line for line in Path(path).read_bytes().split(b"\n") if line]
    return lines[:limit] if limit else lines


def max_rss_mb():
    """Peak resident size of this process in MB. Linux's VmHWM starts afresh at
    exec; ru_maxrss (the fallback) keeps the peak of the process that launched
    this one, which would hide a worker's own use behind the driver's."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # kilobytes on Linux


# --------------------------------------------------------------------------
# Worker jobs
# --------------------------------------------------------------------------

def job_files(codec, job):
    """Each file compressed whole: sizes, best times, round trip."""
    warm_up(codec)
    results = []
    for path in job["paths"]:
        data = Path(path).read_bytes()
        entry = {"path": path, "bytes_in": len(data)}
        try:
            payload, compress, decompress, route = prepare(codec, data)
            t_c, runs_c, packed = best_of(compress, payload, job)
            t_d, runs_d, restored = best_of(decompress, packed, job)
            entry.update(bytes_out=len(packed), t_comp=t_c, t_dec=t_d, runs_comp=runs_c,
                         runs_dec=runs_d, ok=restored == payload, route=route)
        except Exception as exc:  # a codec failing on one file is a result, not a crash
            entry.update(error=f"{type(exc).__name__}: {exc}")
        results.append(entry)
    return results


def job_memory(codec, job):
    """Peak resident memory for one compression and one decompression of a
    file. The 'idle' codec only reads the file: the baseline to subtract."""
    data = Path(job["path"]).read_bytes()
    if codec != "idle":
        payload, compress, decompress, _ = prepare(codec, data)
        del data
        decompress(compress(payload))
    return {"max_rss_mb": max_rss_mb()}


def large_text(paths, size):
    """About `size` bytes of text: the UTF-8 lines of the files, shuffled in a
    fixed order and repeated (reshuffled each time) until the size is reached,
    so the text is long and varied like a big log or archive, and the same in
    every run."""
    import random
    lines = []
    for path in paths:
        try:
            lines += Path(path).read_bytes().decode("utf-8").splitlines(keepends=True)
        except UnicodeDecodeError:
            continue
    rng, parts, total = random.Random(2026), [], 0
    while total < size:
        rng.shuffle(lines)
        for line in lines:
            parts.append(line)
            total += len(line)
            if total >= size:
                break
    return "".join(parts)


def vm_kb(field):
    """A size field of /proc/self/status in kB (VmRSS, VmHWM)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise OSError(field + " not reported")


def reset_peak():
    """Starts VmHWM afresh from the current resident size (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def peak_of(fn, arg):
    """fn(arg), its seconds, and the growth of the peak resident size (MB)
    over the resident size just before it."""
    reset_peak()
    before = vm_kb("VmRSS")
    start = time.perf_counter()
    out = fn(arg)
    seconds = time.perf_counter() - start
    return out, seconds, (vm_kb("VmHWM") - before) / 1024


def job_large(codec, job):
    """tokpak on one long text: peak resident growth while compressing it, and
    while restoring it, each measured from the resident size just before."""
    import tokpak
    tokpak.decompress(tokpak.compress("Warm-up text, not measured."))
    text = large_text(job["paths"], job["size"])
    result = {"bytes_in": len(text.encode("utf-8"))}
    try:
        packed, result["t_comp"], result["comp_peak_mb"] = peak_of(tokpak.compress, text)
        restored, result["t_dec"], result["dec_peak_mb"] = peak_of(tokpak.decompress, packed)
        result.update(bytes_out=len(packed), ok=restored == text)
    except OSError as exc:
        result["error"] = f"peak memory not measurable here: {exc}"
    return result


def job_first_call(module, job):
    """Import time, first call (which builds the vocabulary and router) and a
    second call of the same size, in a fresh process."""
    rss_before = max_rss_mb()
    start = time.perf_counter()
    mod = __import__(module)
    imported = time.perf_counter()
    sample = "The first call builds the engine." if module == "tokpak" else b"The first call builds the engine."
    mod.decompress(mod.compress(sample))
    first = time.perf_counter()
    mod.decompress(mod.compress(sample))
    second = time.perf_counter()
    return {"import_ms": (imported - start) * 1e3, "first_ms": (first - imported) * 1e3,
            "next_ms": (second - first) * 1e3, "rss_mb": max_rss_mb() - rss_before}


def line_items(codec, lines, dictionary=None):
    """(payload, compress, decompress) for every line; tokpak routes each line
    on whether it is valid UTF-8."""
    if codec == "tokpak":
        return [tokpak_pair(line)[:3] for line in lines]
    if codec == "zstd-19-dict":
        compress, decompress = zstd_pair(19, dictionary)
    else:
        compress, decompress = byte_codec(codec)
    return [(line, compress, decompress) for line in lines]


def measure_lines(lines, items, job):
    """Best times to compress the lines one by one, and to restore them all."""
    def compress_all(items):
        return [compress(payload) for payload, compress, _ in items]

    def restore_all(packed):
        return [item[2](p) for item, p in zip(items, packed)]

    t_c, runs_c, packed = best_of(compress_all, items, job)
    t_d, runs_d, restored = best_of(restore_all, packed, job)
    return {"lines": len(lines), "bytes_in": sum(map(len, lines)),
            "bytes_out": sum(map(len, packed)), "t_comp": t_c, "t_dec": t_d,
            "runs_comp": runs_c, "runs_dec": runs_d,
            "ok": restored == [payload for payload, _, _ in items],
            "text_lines": sum(isinstance(payload, str) for payload, _, _ in items)}


def job_lines(codec, job):
    """Lines as separate messages. 'odd' are the odd-numbered lines (every
    codec is measured on them; the dictionary is trained on the even ones),
    'all' every line, for the codecs that need no training."""
    lines = read_lines(job["path"], job.get("limit"))
    even, odd = lines[0::2], lines[1::2]
    warm_up("zstd-19" if codec == "zstd-19-dict" else codec)
    result = {}
    dictionary = None
    if codec == "zstd-19-dict":
        import zstandard
        start = time.perf_counter()
        dictionary = zstandard.train_dictionary(ZSTD_DICT_SIZE, even)
        result["train_s"] = time.perf_counter() - start
        result["dict_bytes"] = len(dictionary.as_bytes())
        result["train_lines"] = len(even)
    subsets = {"odd": odd} if codec == "zstd-19-dict" else {"odd": odd, "all": lines}
    for name, subset in subsets.items():
        items = line_items(codec, subset, dictionary)
        result[name] = measure_lines(subset, items, job)
    return result


def merge_rounds(results):
    """One codec's files-mode results of several rounds as one: per file the
    best compression and decompression times over the rounds (each round's
    kept in t_comp_rounds and t_dec_rounds), the runs summed, and the round
    trip ok only when it was in every round. A worker that failed, or a file
    that failed, in any round is reported as that failure; so is a file whose
    compressed size differs between rounds."""
    for result in results:
        if isinstance(result, dict):
            return result
    merged = []
    for entries in zip(*results):
        failed = [e for e in entries if "error" in e]
        if failed:
            merged.append(failed[0])
            continue
        first = dict(entries[0])
        if len({e["bytes_out"] for e in entries}) > 1:
            merged.append({"path": first["path"], "bytes_in": first["bytes_in"],
                           "error": "compressed size differs between rounds"})
            continue
        for key in ("t_comp", "t_dec"):
            first[key + "_rounds"] = [e[key] for e in entries]
            first[key] = min(first[key + "_rounds"])
        for key in ("runs_comp", "runs_dec"):
            first[key] = sum(e[key] for e in entries)
        first["ok"] = all(e["ok"] for e in entries)
        merged.append(first)
    return merged


JOBS = {"files": job_files, "memory": job_memory, "large": job_large, "first_call": job_first_call, "lines": job_lines}


def compare_wordlists(files, line_files):
    """Compressed sizes with the embedded word list and with the frequency-only
    list (the list before tuning, taken from the project's history), through
    the C++ benchmark executable: every file whole, and each short-message
    file's odd-numbered lines (which tuning never saw) and all its lines, each
    line on its own. Sizes only; the executable's speed is not the module's."""
    sys.path.insert(0, str(REPO_DIR / "tools"))
    import measure_wordlist as mw
    import tempfile
    bench = REPO_DIR / "build" / "cpp" / "tokpak_bench"
    sources = {"frequency-only": mw.FREQUENCY_ONLY, "embedded": str(REPO_DIR / "src" / "embedded_assets.h")}
    result = {"reference": mw.FREQUENCY_ONLY}
    try:
        with tempfile.TemporaryDirectory() as folder:
            halves = {}
            for half in ("odd", "all"):
                sub = Path(folder) / half
                sub.mkdir()
                halves[half] = mw.message_files(line_files, half, sub)
            for name, source in sources.items():
                wordlist = Path(folder) / f"{name}.txt"
                wordlist.write_text(mw.list_text(source), encoding="ascii")
                result[name] = {"files": mw.run_bench(bench, str(wordlist), files, False)}
                for half, paths in halves.items():
                    result[name][half] = mw.run_bench(bench, str(wordlist), paths, True)
    except (subprocess.CalledProcessError, OSError) as exc:
        return {"error": f"{type(exc).__name__}: {exc}"}
    return result


def settle_allocator():
    """Frees one large untouched block before timing. A fresh process's C
    allocator hands back heap memory eagerly, so a codec that allocates a few
    hundred KB per call (deflate's state, per short message) can pay a
    heap grow-and-shrink on every call, or not, depending on earlier
    allocations. glibc raises its thresholds once a large mapped block is
    freed, which puts every worker in the same, long-running-process state."""
    block = bytes(8 << 20)  # calloc'd: mapped but never touched, so not resident
    del block


def worker_main(codec, job_json):
    """Runs one job; the JSON result goes to the real standard output, while
    anything a codec library prints itself is sent to standard error."""
    result_fd = os.dup(1)
    os.dup2(2, 1)
    job = json.loads(job_json)
    if job["kind"] in ("files", "lines"):
        settle_allocator()
    result = JOBS[job["kind"]](codec, job)
    sys.stdout.flush()
    with os.fdopen(result_fd, "w") as out:
        json.dump(result, out)


# --------------------------------------------------------------------------
# Driver
# --------------------------------------------------------------------------

def run_worker(codec, job):
    """The result of one job in a fresh process, or {'error': ...}."""
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", codec, "--job", json.dumps(job)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"error": f"worker exited with {proc.returncode}: {tail}"}
    try:
        return json.loads(proc.stdout)
    except ValueError:
        return {"error": f"worker printed no result: {proc.stdout[:200]!r}"}


FIRST_CALL_PROCESSES = 7  # fresh processes per module: one alone is at the mercy of the machine's load


def first_call_runs(module):
    """The first-call job in FIRST_CALL_PROCESSES fresh processes: each run's
    figures, and the median of each figure over the runs ('error' when any
    run failed)."""
    runs = [run_worker(module, {"kind": "first_call"}) for _ in range(FIRST_CALL_PROCESSES)]
    failed = [r for r in runs if "error" in r]
    if failed:
        return failed[0]
    result = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
    result["first_ms_runs"] = sorted(r["first_ms"] for r in runs)
    return result


def progress(message):
    print(message, file=sys.stderr, flush=True)


def default_corpus_dir():
    """TOKPAK_SHARED_DIR/corpus, else ../shared/corpus beside the repository,
    else /work/shared/corpus."""
    candidates = [os.environ.get("TOKPAK_SHARED_DIR"), REPO_DIR.parent / "shared", "/work/shared"]
    for root in candidates:
        if root and (Path(root) / "corpus").is_dir():
            return Path(root) / "corpus"
    return None


def input_files(paths):
    """Files named on the command line (folders expanded), or the corpus."""
    if not paths:
        corpus = default_corpus_dir()
        if corpus is None:
            sys.exit("no corpus found: set TOKPAK_SHARED_DIR or name files on the command line")
        paths = [corpus]
    files = []
    for p in map(Path, paths):
        if p.is_dir():
            files += sorted(f for f in p.iterdir()
                            if f.is_file() and f.name != "MANIFEST.tsv" and not f.name.startswith("."))
        elif p.is_file():
            files.append(p)
        else:
            sys.exit(f"no such file or folder: {p}")
    return [f.resolve() for f in files]


def default_line_files():
    corpus = default_corpus_dir()
    if corpus is None:
        return []
    return [corpus / name for name in DEFAULT_LINE_FILES if (corpus / name).is_file()]


def machine_info():
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "python": platform.python_version(),
            "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
            "load": os.getloadavg()[0], "versions": library_versions()}


def library_versions():
    import zlib
    versions = {"zlib": zlib.ZLIB_RUNTIME_VERSION}
    for module, attr in [("zstandard", "__version__"), ("brotli", "version"),
                         ("pyppmd", "__version__"), ("matplotlib", "__version__")]:
        try:
            versions[module] = getattr(__import__(module), attr)
        except (ImportError, AttributeError):
            versions[module] = "?"
    try:
        import zstandard
        versions["libzstd"] = ".".join(map(str, zstandard.ZSTD_VERSION))
    except ImportError:
        pass
    return versions


def run_all(args):
    files = input_files(args.paths)
    line_files = [Path(p) for p in args.lines] if args.lines is not None else default_line_files()
    timing = {"max_runs": args.runs, "budget": args.budget, "min_time": args.min_time, "rounds": args.rounds}
    limit = None
    if args.quick:
        files = sorted(files, key=lambda f: f.stat().st_size)[:3]
        timing, limit = {"max_runs": 1, "budget": 0.0, "min_time": 0.0, "rounds": 1}, QUICK_LINES
    codecs = args.codecs or FILE_CODECS
    line_codecs = [c for c in LINE_CODECS if not args.codecs or c in args.codecs
                   or (c == "zstd-19-dict" and "zstd-19" in args.codecs)
                   or (c == "deflate-9" and "zlib-9" in args.codecs)]
    report = {"machine": machine_info(), "files": [str(f) for f in files], "timing": timing}
    started = time.perf_counter()

    # For this job the worker's codec argument is the module to import.
    report["first_call"] = {module: first_call_runs(module) for module in ["tokpak", "_tokpak_cli"]}

    # Every round runs each codec's worker once, the codecs in turn, so each
    # codec's timed runs are spread over the whole of this mode rather than
    # taken in one stretch of a few seconds: this shared machine's speed
    # changes from one stretch to the next.
    rounds = []
    for number in range(timing["rounds"]):
        rounds.append({})
        for codec in codecs:
            start = time.perf_counter()
            rounds[-1][codec] = run_worker(codec, {"kind": "files", "paths": [str(f) for f in files], **timing})
            progress(f"files  {codec:12} round {number + 1} {time.perf_counter() - start:6.1f} s")
    report["file_mode"] = {codec: merge_rounds([r[codec] for r in rounds]) for codec in codecs}

    largest = max(files, key=lambda f: f.stat().st_size)
    report["memory_file"] = str(largest)
    baseline = run_worker("idle", {"kind": "memory", "path": str(largest)})
    report["memory"] = {"idle": baseline}
    for codec in codecs:
        report["memory"][codec] = run_worker(codec, {"kind": "memory", "path": str(largest)})
    progress(f"memory {largest.name}")

    if "tokpak" in codecs and not args.quick:
        start = time.perf_counter()
        report["large"] = run_worker("tokpak", {"kind": "large", "paths": [str(f) for f in files],
                                                "size": LARGE_TEXT_BYTES})
        progress(f"large  tokpak       {time.perf_counter() - start:6.1f} s")

    report["line_mode"] = {}
    for path in line_files:
        per_codec = {}
        for codec in line_codecs:
            start = time.perf_counter()
            per_codec[codec] = run_worker(codec, {"kind": "lines", "path": str(path), "limit": limit,
                                                  **timing})
            progress(f"lines  {path.name[:24]:24} {codec:12} {time.perf_counter() - start:6.1f} s")
        report["line_mode"][str(path)] = per_codec
    if "tokpak" in codecs and not args.quick:
        start = time.perf_counter()
        report["wordlist"] = compare_wordlists(files, line_files)
        progress(f"lists  tokpak       {time.perf_counter() - start:6.1f} s")
    report["wall_s"] = time.perf_counter() - started
    report["machine"]["load_end"] = os.getloadavg()[0]
    return report


# --------------------------------------------------------------------------
# Report
# --------------------------------------------------------------------------

LABELS = {"zstd-19-dict": f"zstd-19 + {ZSTD_DICT_SIZE >> 10} KB dict", "deflate-9": "deflate-9 (raw)"}


def label(codec):
    return LABELS.get(codec, codec)


def md_table(headers, rows, right_from=1):
    """A Markdown table; columns from right_from on are right-aligned."""
    align = ["---" if i < right_from else "---:" for i in range(len(headers))]
    lines = [headers, align] + rows
    return "\n".join("| " + " | ".join(map(str, line)) + " |" for line in lines)


def speed(nbytes, seconds):
    """Megabytes per second, with about three significant digits."""
    v = nbytes / MB / seconds
    return f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 10 else f"{v:.2f}"


def per_second(count, seconds):
    return f"{count / seconds:,.0f}"


def percent(part, whole):
    return f"{100 * part / whole:.1f} %"


def file_totals(entries):
    """Sums over the files a codec handled; None when its worker failed."""
    if isinstance(entries, dict):
        return None
    done = [e for e in entries if "error" not in e]
    return {"files": len(done), "of": len(entries),
            "bytes_in": sum(e["bytes_in"] for e in done), "bytes_out": sum(e["bytes_out"] for e in done),
            "t_comp": sum(e["t_comp"] for e in done), "t_dec": sum(e["t_dec"] for e in done),
            "ok": sum(e["ok"] for e in done)}


def timing_note(t):
    if t["max_runs"] == 1 and t["min_time"] == 0:
        return "Times are of a single run."
    note = (f"Times are the best of {t['max_runs']} runs, or of up to {MAX_FAST_RUNS} while they take under"
            f" {t['min_time']:g} s in all; no run starts once {t['budget']:g} s have been spent, so slow"
            " codecs on big files run once.")
    rounds = t.get("rounds", 1)
    if rounds > 1:
        note += (f" Whole files: {rounds} rounds, each running every codec's worker once, the codecs in turn;"
                 " per file the best times over the rounds count, so each codec's runs are spread over"
                 " the run instead of one stretch of this shared machine's changing speed.")
    return note


def section_machine(report):
    m = report["machine"]
    versions = ", ".join(f"{k} {v}" for k, v in m["versions"].items())
    return "\n".join([
        "# tokpak benchmark", "",
        f"- Machine: {m['cpu']}, {m['cores']} cores; Python {m['python']}; {m['date']}",
        f"- Load average (1 min) at start / end: {m['load']:.2f} / {m['load_end']:.2f} (shared machine)",
        f"- Libraries: {versions}",
        f"- Every codec runs in its own fresh process. {timing_note(report['timing'])}"
        " MB = 10^6 bytes of input. Round trip: the restored data equals the input.",
        "- tokpak takes UTF-8 input as text through its public module; input that is not valid UTF-8"
        " goes through its byte-exact entry point.",
        f"- Whole run: {report['wall_s'] / 60:.1f} min.",
    ])


def section_first_call(report):
    rows = []
    for module, r in report["first_call"].items():
        if "error" in r:
            rows.append([module, "failed", "", "", ""])
            continue
        spread = r.get("first_ms_runs", [r["first_ms"]])
        rows.append([module, f"{r['import_ms']:.1f}", f"{r['first_ms']:.1f}",
                     f"{spread[0]:.1f} – {spread[-1]:.1f}", f"{r['next_ms']:.2f}", f"{r['rss_mb']:.1f}"])
    return "\n".join([
        "## First call (fresh process)", "",
        "The first compression builds the vocabulary and router; the next call of the same"
        f" short text shows the steady cost. Medians over {FIRST_CALL_PROCESSES} fresh processes per module,"
        " with the fastest and slowest first call. Memory: peak resident growth from before the import.", "",
        md_table(["module", "import ms", "first call ms", "fastest – slowest", "next call ms", "memory MB"], rows)])


def section_file_totals(report):
    modes, files = report["file_mode"], report["files"]
    totals = {c: file_totals(e) for c, e in modes.items()}
    base = report["memory"].get("idle", {}).get("max_rss_mb")
    tok = totals.get("tokpak")
    rows = []
    for codec, t in totals.items():
        mem = report["memory"].get(codec, {})
        mem_cell = f"{mem['max_rss_mb'] - base:.1f}" if base is not None and "max_rss_mb" in mem else "failed"
        if t is None or t["files"] == 0:
            rows.append([codec, "failed"] + [""] * 7)
            continue
        partial = "" if t["files"] == t["of"] else f" ({t['files']}/{t['of']} files)"
        tok_cell = percent(tok["bytes_out"], t["bytes_out"]) if tok and tok["files"] == t["files"] else ""
        done = [e for e in modes[codec] if "error" not in e]
        rows.append([codec, f"{t['bytes_out']:,}{partial}", f"{8 * t['bytes_out'] / t['bytes_in']:.3f}",
                     f"{t['bytes_in'] / t['bytes_out']:.3f}", speed(t["bytes_in"], t["t_comp"]),
                     speed(t["bytes_in"], t["t_dec"]), median_speed(done, "t_comp"),
                     median_speed(done, "t_dec"), f"{t['ok']}/{t['of']} ok", mem_cell, tok_cell])
    total_in = sum(Path(f).stat().st_size for f in files)
    largest = Path(report["memory_file"])
    return "\n".join([
        f"## Files: totals over {len(files)} files, {total_in:,} bytes", "",
        "Speeds are total bytes over total best times; the median columns are the median of the"
        " per-file speeds. Peak memory: the worker's peak resident size (VmHWM)"
        f" for one compression and one decompression of the largest file ({largest.name},"
        f" {largest.stat().st_size:,} bytes), minus that of an idle worker that only reads it"
        f" ({report['memory'].get('idle', {}).get('max_rss_mb', 0):.1f} MB).", "",
        md_table(["codec", "bytes out", "bits/byte", "ratio", "comp MB/s", "dec MB/s", "comp median",
                  "dec median", "round trip", "peak MB", "tokpak size as % of it"], rows)])


def median_speed(entries, key):
    """The median of the per-file speeds, in MB/s."""
    if not entries:
        return ""
    return speed(1, 1 / statistics.median(e["bytes_in"] / e[key] for e in entries))


def section_large(report):
    """tokpak's peak memory on the long text, as MB and as a multiple of its size."""
    r = report.get("large")
    if r is None:
        return ""
    title = "## Long text: tokpak's peak memory"
    if "error" in r:
        return f"{title}\n\n{r['error']}"
    size = r["bytes_in"] / (1 << 20)
    rows = [["compress", f"{r['comp_peak_mb']:,.0f}", f"{r['comp_peak_mb'] / size:.2f} ×",
             speed(r["bytes_in"], r["t_comp"])],
            ["decompress", f"{r['dec_peak_mb']:,.0f}", f"{r['dec_peak_mb'] / size:.2f} ×",
             speed(r["bytes_in"], r["t_dec"])]]
    return "\n".join([
        title, "",
        f"One text of {r['bytes_in']:,} bytes ({size:.0f} MiB) made of the corpus's UTF-8 lines in a fixed"
        " shuffled order, compressed and restored once through the public module"
        f" ({r['bytes_out']:,} bytes out, round trip {'ok' if r['ok'] else 'FAILED'}). Peak: growth of the"
        " worker's peak resident size (VmHWM) over its resident size just before the call, the text"
        " itself (and, when restoring, the stream) already held; the multiple is of the text's size.", "",
        md_table(["call", "peak MB", "of the input", "MB/s (one run)"], rows)])


def file_cell(entry, metric):
    if "error" in entry:
        return "error"
    if metric == "bytes":
        return f"{entry['bytes_out']:,}"
    if metric == "bpb":
        return f"{8 * entry['bytes_out'] / entry['bytes_in']:.3f}"
    if metric == "ratio":
        return f"{entry['bytes_in'] / entry['bytes_out']:.2f}"
    if metric == "comp":
        return speed(entry["bytes_in"], entry["t_comp"])
    return speed(entry["bytes_in"], entry["t_dec"])


def section_file_matrix(report, metric, title, best=None):
    """One row per file, one column per codec; the best cell in bold when
    `best` is min or max over the raw values."""
    modes = {c: e for c, e in report["file_mode"].items() if isinstance(e, list)}
    codecs = list(modes)
    rows = []
    for i, path in enumerate(report["files"]):
        entries = [modes[c][i] for c in codecs]
        cells = [file_cell(e, metric) for e in entries]
        if best:
            values = [e["bytes_out"] for e in entries if "error" not in e and e["ok"]]
            winner = best(values) if values else None
            cells = [f"**{cell}**" if "error" not in e and e["bytes_out"] == winner else cell
                     for e, cell in zip(entries, cells)]
        name = Path(path).name + (" ¹" if entries and entries[0].get("route") == "bytes" else "")
        rows.append([name, f"{entries[0]['bytes_in']:,}" if entries else ""] + cells)
    return "\n".join([f"### {title}", "", md_table(["file", "bytes in"] + codecs, rows)])


def section_failures(report):
    """Errors and round-trip failures of both modes; empty when there are none."""
    problems = []
    for codec, entries in report["file_mode"].items():
        if isinstance(entries, dict):
            problems.append(f"- {codec}: {entries['error']}")
            continue
        for e in entries:
            if "error" in e:
                problems.append(f"- {codec} on {Path(e['path']).name}: {e['error']}")
            elif not e["ok"]:
                problems.append(f"- {codec} on {Path(e['path']).name}: ROUND TRIP FAILED")
    for path, per_codec in report["line_mode"].items():
        for codec, r in per_codec.items():
            if "error" in r:
                problems.append(f"- {codec}, lines of {Path(path).name}: {r['error']}")
            for name in ("odd", "all"):
                if name in r and not r[name]["ok"]:
                    problems.append(f"- {codec}, {name} lines of {Path(path).name}: ROUND TRIP FAILED")
    large = report.get("large", {})
    if large.get("ok") is False:
        problems.append("- tokpak, long text: ROUND TRIP FAILED")
    elif "error" in large and not large["error"].startswith("peak memory not measurable"):
        problems.append(f"- tokpak, long text: {large['error']}")
    return "\n".join(["## Problems", ""] + problems) if problems else ""


def line_row(codec, r, tok):
    if r is None or "error" in r:
        return [label(codec), "failed"] + [""] * 8
    tok_cell = percent(tok["bytes_out"], r["bytes_out"]) if tok else ""
    return [label(codec), f"{r['bytes_in']:,}", f"{r['bytes_out']:,}", f"{r['bytes_in'] / r['bytes_out']:.3f}",
            tok_cell, per_second(r["lines"], r["t_comp"]), speed(r["bytes_in"], r["t_comp"]),
            per_second(r["lines"], r["t_dec"]), speed(r["bytes_in"], r["t_dec"]), "ok" if r["ok"] else "FAILED"]


def section_lines(path, per_codec):
    headers = ["codec", "bytes in", "bytes out", "ratio", "tokpak size as % of it", "comp lines/s",
               "comp MB/s", "dec lines/s", "dec MB/s", "round trip"]

    def subset(codec, name):
        r = per_codec.get(codec, {})
        return r if "error" in r else r.get(name)

    tables = []
    for name in ["odd", "all"]:
        tok = subset("tokpak", name)
        tok = tok if tok and "error" not in tok else None
        rows = [line_row(c, subset(c, name), tok) for c in per_codec if not (name == "all" and c == "zstd-19-dict")]
        tables.append(md_table(headers, rows))
    tok_all = subset("tokpak", "all") or {}
    notes = []
    if tok_all and "error" not in tok_all:
        notes.append(f"{tok_all['lines']:,} non-empty lines, {tok_all['bytes_in']:,} bytes without line feeds;"
                     f" tokpak took {tok_all['text_lines']:,} as text and"
                     f" {tok_all['lines'] - tok_all['text_lines']:,} (not valid UTF-8) as bytes.")
    d = per_codec.get("zstd-19-dict", {})
    if "dict_bytes" in d:
        notes.append(f"The zstd dictionary ({d['dict_bytes']:,} bytes, trained in {d['train_s']:.2f} s on the"
                     f" {d['train_lines']:,} even-numbered lines) is shared by both sides and not counted in"
                     " the output; frames carry no dictionary id.")
    return "\n".join([
        f"## Short messages: {Path(path).name}", "",
        "Each line is compressed on its own; sizes are summed over lines.", "",
        *[n + "\n" for n in notes],
        "### Odd-numbered lines (all codecs; the dictionary never saw them)", "", tables[0], "",
        "### All lines (codecs without training)", "", tables[1]])


def section_wordlist(report):
    w = report.get("wordlist")
    if not w:
        return ""
    head = "## Word list: embedded against frequency-only"
    if "error" in w:
        return f"{head}\n\nNot measured: {w['error']} (the frequency-only list is read from {w['reference']})."
    old, new = w["frequency-only"], w["embedded"]
    rows = []
    for half, title in (("odd", "odd-numbered lines (held out from tuning)"), ("all", "all lines")):
        if not old[half]:  # no short-message files in this run
            continue
        for name in old[half]:
            (n_in, o), (_, e) = old[half][name], new[half][name]
            rows.append([f"{name}, {title}", f"{n_in:,}", f"{o:,}", f"{e:,}", f"{100.0 * (e - o) / o:+.2f} %"])
        o, e = (sum(v[1] for v in side[half].values()) for side in (old, new))
        rows.append([f"**total, {title}**", f"{sum(v[0] for v in old[half].values()):,}",
                     f"{o:,}", f"{e:,}", f"**{100.0 * (e - o) / o:+.2f} %**"])
    lines_table = md_table(["short messages (each line on its own)", "bytes in", "frequency-only",
                            "embedded", "change"], rows) if rows else ""
    rows, worst = [], None
    for name in old["files"]:
        (n_in, o), (_, e) = old["files"][name], new["files"][name]
        change = 100.0 * (e - o) / o
        worst = change if worst is None else max(worst, change)
        rows.append([name, f"{n_in:,}", f"{8 * o / n_in:.3f}", f"{8 * e / n_in:.3f}", f"{change:+.2f} %"])
    files_table = md_table(["file", "bytes in", "frequency-only bits/byte", "embedded bits/byte", "change"], rows)
    return "\n".join([
        head, "",
        f"Sizes from the C++ benchmark executable with each list as a word-list file; the frequency-only list "
        f"is the list before tuning ({w['reference']}). The short-message counts that tuning used come from "
        f"the even-numbered lines only.", "",
        *([lines_table, ""] if lines_table else []), files_table, "", f"Worst whole-file change: {worst:+.2f} %."])


def render(report):
    parts = [section_machine(report), section_first_call(report), section_file_totals(report),
             "## Files: per file"]
    tok = report["file_mode"].get("tokpak")
    if isinstance(tok, list) and any(e.get("route") == "bytes" for e in tok):
        parts.append("¹ not valid UTF-8: tokpak measured through its byte-exact entry point.")
    parts += [section_file_matrix(report, "bpb", "Bits per byte (smallest in bold)", min),
              section_file_matrix(report, "bytes", "Bytes out"),
              section_file_matrix(report, "ratio", "Ratio (bytes in / bytes out)"),
              section_file_matrix(report, "comp", "Compression MB/s"),
              section_file_matrix(report, "dec", "Decompression MB/s")]
    parts += [section_lines(path, per_codec) for path, per_codec in report["line_mode"].items()]
    parts.append(section_large(report))
    parts.append(section_wordlist(report))
    parts.append(section_failures(report))
    return "\n\n".join(p for p in parts if p) + "\n"


def place_labels(fig, ax, points, colours):
    """Names beside the compression markers: above, below, left or right,
    whichever first overlaps no label or marker already drawn."""
    renderer = fig.canvas.get_renderer()
    taken = [ax.transData.transform((x, y)) for _, y, c, d in points for x in (c, d)]
    taken = [square_box(px, py, 6) for px, py in taken]
    offsets = [((0, 9), "center", "bottom"), ((0, -9), "center", "top"),
               ((-9, 0), "right", "center"), ((9, 0), "left", "center")]
    for (codec, ratio, comp, _), colour in zip(points, colours):
        for offset, ha, va in offsets:
            note = ax.annotate(codec, (comp, ratio), xytext=offset, textcoords="offset points", ha=ha, va=va,
                               fontsize=9, color=colour, fontweight="bold" if codec == "tokpak" else "normal")
            box = note.get_window_extent(renderer)
            if not any(box.overlaps(other) for other in taken):
                break
            note.remove()
        else:
            note = ax.annotate(codec, (comp, ratio), xytext=offsets[0][0], textcoords="offset points",
                               ha="center", va="bottom", fontsize=9, color=colour,
                               fontweight="bold" if codec == "tokpak" else "normal")
            box = note.get_window_extent(renderer)
        taken.append(box)


def square_box(x, y, half):
    """The pixel box around a marker drawn at (x, y)."""
    from matplotlib.transforms import Bbox
    return Bbox([[x - half, y - half], [x + half, y + half]])


def plot(report, path):
    """Total ratio against compression speed (filled) and decompression speed
    (hollow) on a log axis, one colour per codec joined by a faint line."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    points = []
    for codec, entries in report["file_mode"].items():
        t = file_totals(entries)
        if t and t["files"] == t["of"]:
            points.append((codec, t["bytes_in"] / t["bytes_out"], t["bytes_in"] / MB / t["t_comp"],
                           t["bytes_in"] / MB / t["t_dec"]))
    # tab10 without its red (kept for tokpak) and grey (the legend's colour)
    palette = [plt.cm.tab10(i) for i in (0, 1, 2, 4, 5, 6, 8, 9)]
    others = iter(palette * 2)
    colours = ["#d62728" if codec == "tokpak" else next(others) for codec, *_ in points]
    fig, ax = plt.subplots(figsize=(9, 5.8), dpi=130)
    for (codec, ratio, comp, dec), colour in zip(points, colours):
        ax.plot([comp, dec], [ratio, ratio], color=colour, alpha=0.3, lw=1.5, zorder=1)
        ax.scatter([comp], [ratio], s=70, color=colour, zorder=3)
        ax.scatter([dec], [ratio], s=60, marker="s", facecolors="white", edgecolors=colour, lw=1.6, zorder=3)
    ax.set_xscale("log")
    ax.set_xlabel("speed, MB/s of input (log scale)")
    ax.set_ylabel("compression ratio (bytes in / bytes out)")
    total_mb = sum(Path(f).stat().st_size for f in report["files"]) / MB
    ax.set_title(f"Ratio against speed, totals over {len(report['files'])} files ({total_mb:.1f} MB)")
    ax.grid(True, which="major", alpha=0.35)
    ax.grid(True, which="minor", axis="x", alpha=0.12)
    ymin, ymax = ax.get_ylim()
    ax.set_ylim(ymin - 0.04 * (ymax - ymin), ymax + 0.06 * (ymax - ymin))
    ax.legend(handles=[Line2D([], [], marker="o", ls="", color="grey", label="compression"),
                       Line2D([], [], marker="s", ls="", markerfacecolor="white", color="grey",
                              label="decompression")],
              loc="upper center", bbox_to_anchor=(0.5, -0.11), ncol=2, frameon=False)
    fig.text(0.99, 0.01, f"{report['machine']['cpu']}, {report['machine']['date']}", ha="right",
             fontsize=7, color="grey")
    fig.tight_layout()
    place_labels(fig, ax, points, colours)
    fig.savefig(path)
    plt.close(fig)


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("paths", nargs="*", help="files or folders (default: the shared corpus)")
    ap.add_argument("--quick", action="store_true",
                    help=f"three smallest files, one run each, first {QUICK_LINES} lines; writes nothing unless --out")
    ap.add_argument("--lines", nargs="*", metavar="FILE",
                    help="files for the short-message mode (default: the two in the corpus; none to skip)")
    ap.add_argument("--codecs", nargs="+", choices=FILE_CODECS, metavar="CODEC",
                    help="only these codecs, of: " + " ".join(FILE_CODECS))
    ap.add_argument("--runs", type=int, default=3,
                    help="timed runs per measurement (default 3; fewer past --budget, more under --min-time)")
    ap.add_argument("--budget", type=float, default=2.0,
                    help="no further runs once this many seconds are spent on one measurement (default 2)")
    ap.add_argument("--min-time", type=float, default=0.5,
                    help=f"fast measurements repeat (up to {MAX_FAST_RUNS} runs) until this many seconds (default 0.5)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of the files mode, each codec once per round; per file the best times"
                         " over the rounds count (default 3)")
    ap.add_argument("--out", type=Path, help=f"folder for results.md and the plot (default {RESULTS_DIR})")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--job", help=argparse.SUPPRESS)
    return ap.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if args.worker:
        return worker_main(args.worker, args.job)
    report = run_all(args)
    text = render(report)
    print(text)
    out = args.out or (None if args.quick else RESULTS_DIR)
    if out:
        out.mkdir(parents=True, exist_ok=True)
        (out / "results.md").write_text(text)
        (out / "results.json").write_text(json.dumps(report, indent=1))
        plot(report, out / "ratio_vs_speed.png")
        progress(f"wrote {out / 'results.md'}, {out / 'results.json'}, {out / 'ratio_vs_speed.png'}")
    # Errors and failed round trips are listed in the report and fail the run.
    return 1 if section_failures(report) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
