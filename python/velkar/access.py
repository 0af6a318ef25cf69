"""A sector trailer's access conditions, through the library's card
functions.

    bits = velkar.access.decode(trailer)     # Access(0, 0, 0, 1)
    velkar.access.encode(0, 0, 0, 1)         # b"\\xff\\x07\\x80"
    velkar.access.words(bits.trailer, trailer=True)

Each condition is C1C2C3 as one int, 0 to 7, C1 as bit 2: one for each of
a sector's three data block groups, one for its trailer.
"""

import ctypes
from typing import NamedTuple

from . import _native
from ._args import _int
from .card import _failure
from .errors import OK, error_for
from .library import _LibraryArg, load_library


class Access(NamedTuple):
    """The conditions of data block groups 0, 1 and 2 and of the trailer."""
    group0: int
    group1: int
    group2: int
    trailer: int


def decode(trailer: bytes, library: _LibraryArg = None) -> Access:
    """The conditions of a trailer's access bytes: `trailer` is the whole
    16-byte trailer or its 3 access bytes (bytes 6 to 8). Raises ImageError
    when a bit does not sit beside its inverse (a trailer a card takes as
    locking its sector)."""
    raw = bytes(memoryview(trailer))
    if len(raw) == 16:
        raw = raw[6:9]
    elif len(raw) != 3:
        raise ValueError("trailer must be 16 bytes, or its 3 access bytes, not %d" % len(raw))
    lib = load_library(library)
    bits = (ctypes.c_int * 4)()
    code = lib.rf_access_decode((ctypes.c_ubyte * 3).from_buffer_copy(raw), bits)
    if code != OK:
        raise error_for(code, "rf_access_decode", "rf_access_decode: the access bytes %s are "
                        "not each beside their inverse" % raw.hex().upper(), lib)
    return Access(*bits)


def encode(group0: int, group1: int, group2: int, trailer: int,
           library: _LibraryArg = None) -> bytes:
    """The 3 access bytes (trailer bytes 6 to 8, inverses included) for the
    four conditions; encode(0, 0, 0, 1) is FF 07 80, a new card's."""
    values = [_int(v, 0, 7, name) for v, name in
              ((group0, "group0"), (group1, "group1"), (group2, "group2"), (trailer, "trailer"))]
    lib = load_library(library)
    out = (ctypes.c_ubyte * 3)()
    code = lib.rf_access_encode((ctypes.c_int * 4)(*values), out)
    if code != OK:
        raise error_for(code, "rf_access_encode", library=lib)
    return bytes(out)


def words(bits: int, trailer: bool = False, library: _LibraryArg = None) -> str:
    """What condition `bits` allows, in words: for a data block "read=AB
    write=B increment=- decrement=-", for the trailer (`trailer`)
    "key-a-write=B access-read=AB access-write=B key-b-read=- key-b-write=B"."""
    lib = load_library(library)
    text = ctypes.create_string_buffer(_native.TEXT_SIZE)
    code = lib.rf_access_words(_int(bits, 0, 7, "bits"), 1 if trailer else 0, text)
    if code != OK:
        raise error_for(code, "rf_access_words", library=lib)
    return text.value.decode("ascii", "replace")


def parse(text: str, trailer: bool = False, library: _LibraryArg = None) -> int:
    """The condition that allows exactly what `text` says, in the words of
    words() (each once, in any order, separated by spaces or commas).
    Raises ImageError naming a word unknown or missing."""
    lib = load_library(library)
    bits = ctypes.c_int()
    message = ctypes.create_string_buffer(_native.TEXT_SIZE)
    code = lib.rf_access_parse(text.encode("utf-8"), 1 if trailer else 0, ctypes.byref(bits),
                               message)
    if code != OK:
        raise _failure(code, "rf_access_parse", message, lib)
    return bits.value
