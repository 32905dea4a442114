"""Lossless compressor for natural-language text.

A ``str`` argument is taken as its UTF-8 bytes. A stream decodes only with
the same release of the word list and built-in tables that made it.
"""

def compress(text: str | bytes | bytearray, /) -> bytes:
    """Compresses text (or its UTF-8 bytes) into a tokpak stream."""

def decompress(data: str | bytes | bytearray, /) -> str:
    """Restores the text of a tokpak stream.

    Raises ValueError for a damaged stream and UnicodeDecodeError when the
    restored bytes are not UTF-8.
    """
