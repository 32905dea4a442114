"""Checked by mypy --strict (make test-types), not collected by pytest: the
installed stubs must accept every argument type and give precise results."""

import tokpak

packed: bytes = tokpak.compress("The quick brown fox.")
from_bytes: bytes = tokpak.compress(b"The quick brown fox.")
from_bytearray: bytes = tokpak.compress(bytearray(b"The quick brown fox."))
text: str = tokpak.decompress(packed)
text_again: str = tokpak.decompress(bytearray(packed))
assert text == text_again
