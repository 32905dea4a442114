import os
from pathlib import Path

import pytest


def shared_dir() -> Path:
    """Folder holding the shared corpus and conformance vectors."""
    env = os.environ.get("TOKPAK_SHARED_DIR")
    candidates = [Path(env)] if env else []
    candidates += [Path(__file__).resolve().parents[2].parent / "shared", Path("/work/shared")]
    for c in candidates:
        if (c / "corpus").is_dir():
            return c
    pytest.fail("shared corpus folder not found; set TOKPAK_SHARED_DIR")


@pytest.fixture(scope="session")
def corpus_files():
    return sorted(p for p in (shared_dir() / "corpus").iterdir() if p.name != "MANIFEST.tsv")


@pytest.fixture(scope="session")
def vector_names():
    return sorted(p.stem for p in (shared_dir() / "vectors").glob("*.tpk"))


@pytest.fixture(scope="session")
def vectors_dir():
    return shared_dir() / "vectors"
