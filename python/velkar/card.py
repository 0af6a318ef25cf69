"""Card images and key files, through the library's card functions: the
formats the velkar tool reads and writes, blocks and keys known or not,
and the whole-card dump and restore that Reader.dump and Reader.restore
run.

    image = velkar.CardImage.load("card.nfc")       # the format by extension
    image.save("card.bin", "raw")                   # refused if it has gaps
    image.blocks[4]                                 # 16 bytes, or None
    image.keys[1].a                                 # 6 bytes, or None
"""

import ctypes
import os
from typing import (Callable, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union)

from . import _native
from ._args import _buffer, _int
from ._native import Library
from .errors import OK, error_for
from .library import _LibraryArg, load_library

# A path as str or bytes, or a path object.
_PathArg = Union[str, bytes, "os.PathLike[str]"]

# Flags and values of the card functions, as the header names them.
SAVE_FORCE = 1
KEY_FROM_TRAILER = -2
RESTORE_ALL = 1
RESTORE_ZERO_KEYS = 2
RESTORE_BLOCK0 = 4
RESTORE_DRY_RUN = 8
RESTORE_STRICT_SERIAL = 16
RESTORE_WRITTEN = 1
RESTORE_SAME = 2
RESTORE_UNCHANGED = 3
RESTORE_FAILED = 4
RESTORE_SKIPPED = 5
RESTORE_KEPT_KEY = 6
RESTORE_WOULD = 7
RESTORE_NOTE = 8
RESTORE_CHECKED = 9
RESTORE_SERIAL = 10
RESTORE_SECTOR = 11
RESTORE_STOPPED = 12

_KEY_A, _KEY_B = 0, 4  # the key types, as KEY_A and KEY_B


def _failure(code, function, message, lib):
    """The error for a card function's failure: the library's line for a
    person (file and line, never a key) ends the message."""
    text = message.value.decode("utf-8", "replace") if message is not None else ""
    error = error_for(code, function, library=lib)
    if text:
        error = error_for(code, function, "%s returned %s (%d): %s"
                          % (function, error.name, code, text), lib)
    return error


def _path(path, what="path"):
    name = os.fsencode(path)
    if not name or b"\0" in name:
        raise ValueError("%s must be a non-empty name without NUL" % what)
    return name


def _format(format):
    if format is None:
        return None
    if not isinstance(format, str) or not format or "\0" in format:
        raise ValueError("format must be a format name or None, not %r" % (format,))
    return format.encode("ascii", "replace")


def _fill(fill):
    return -1 if fill is None else _int(fill, 0, 255, "fill")


class SectorKeys(NamedTuple):
    """A sector's key A and key B, 6 bytes each, None where unknown."""
    a: Optional[bytes]
    b: Optional[bytes]


class CardInfo(NamedTuple):
    """The card's answers an image records: the serial as Reader.card
    gives it, the request's answer word and the select's answer byte."""
    serial: int
    answer_word: int
    answer_byte: int


class CardImage:
    """A card's image: every block's 16 bytes and each sector's two keys,
    each known or not. Made by CardImage.load, decode or new, or by
    Reader.dump; the library's image is freed with the object (or by
    close(), or at the end of a `with` block)."""

    def __init__(self, handle: int, library: Library) -> None:
        # A handle from the library: use load, decode, new or Reader.dump.
        self._lib = library
        self._handle: Optional[int] = handle

    @classmethod
    def _made(cls, lib, function, *args):
        out = ctypes.c_void_p()
        message = ctypes.create_string_buffer(_native.TEXT_SIZE)
        code = getattr(lib, function)(*args, ctypes.byref(out), message)
        if code != OK or not out.value:
            raise _failure(code, function, message, lib)
        return cls(out.value, lib)

    @classmethod
    def load(cls, path: _PathArg, format: Optional[str] = None,
             library: _LibraryArg = None) -> "CardImage":
        """Read the image file at `path` in `format` ("raw", "eml", "json",
        "flipper", "mct", "pm3", "mct-json"; None: by the extension, and a
        .json file by its content). Raises ImageFileError for a file that
        cannot be read, ImageError for a malformed one (naming the file and
        the line or field) or an extension that names no format."""
        lib = load_library(library)
        return cls._made(lib, "rf_image_load", _path(path), _format(format))

    @classmethod
    def decode(cls, data: bytes, format: Optional[str] = None, name: Optional[str] = None,
               library: _LibraryArg = None) -> "CardImage":
        """As load, from the bytes of a file; `name` stands for the file in
        messages and, with no `format`, its extension chooses one."""
        lib = load_library(library)
        raw = bytes(memoryview(data))
        buffer = (ctypes.c_ubyte * max(len(raw), 1)).from_buffer_copy(raw or b"\0")
        return cls._made(lib, "rf_image_decode", buffer, len(raw), _format(format),
                         None if name is None else _path(name, "name"))

    @classmethod
    def new(cls, size_kib: int = 1, library: _LibraryArg = None) -> "CardImage":
        """An image of a 1 KiB or 4 KiB card with nothing known."""
        lib = load_library(library)
        if size_kib not in (1, 4):
            raise ValueError("size_kib must be 1 or 4, not %r" % (size_kib,))
        handle = lib.rf_image_new(size_kib)
        if not handle:
            raise MemoryError("rf_image_new: no image made")
        return cls(handle, lib)

    def _live(self):
        if self._handle is None:
            raise ValueError("the image is closed")
        return self._handle

    def close(self) -> None:
        """Free the library's image; the object is of no use afterwards."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.rf_image_free(handle)

    def __enter__(self) -> "CardImage":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown
            pass

    def save(self, path: _PathArg, format: Optional[str] = None, fill: Optional[int] = None,
             overwrite: bool = False) -> None:
        """Write the image to `path` in `format` (None: by the extension),
        readable by its owner only, as it holds keys. raw, eml and pm3
        cannot mark an unknown byte: an image with gaps is refused
        (ImageGapsError, naming them) unless `fill` (0-255) says what to
        write there. An existing file is replaced only with `overwrite`
        (ImageFileError otherwise)."""
        message = ctypes.create_string_buffer(_native.TEXT_SIZE)
        code = self._lib.rf_image_save(self._live(), _path(path), _format(format), _fill(fill),
                                       SAVE_FORCE if overwrite else 0, message)
        if code != OK:
            raise _failure(code, "rf_image_save", message, self._lib)

    def encode(self, format: str = "json", fill: Optional[int] = None) -> bytes:
        """The image as the bytes of a file in `format`, `fill` as for
        save."""
        message = ctypes.create_string_buffer(_native.TEXT_SIZE)
        args = (self._live(), _format(format), _fill(fill))
        size = self._lib.rf_image_encode(*args, None, 0, message)
        if size < 0:
            raise _failure(size, "rf_image_encode", message, self._lib)
        out = (ctypes.c_ubyte * max(size, 1))()
        again = self._lib.rf_image_encode(*args, out, size, message)
        if again != size:
            raise _failure(again if again < 0 else -1, "rf_image_encode", message, self._lib)
        return bytes(out)[:size]

    def _geometry(self):
        blocks, sectors = ctypes.c_int(), ctypes.c_int()
        size = self._lib.rf_image_geometry(self._live(), ctypes.byref(blocks),
                                           ctypes.byref(sectors))
        return size, blocks.value, sectors.value

    @property
    def size_kib(self) -> int:
        """1 or 4: the size of the card the image is of."""
        return self._geometry()[0]

    @property
    def blocks(self) -> List[Optional[bytes]]:
        """Every block's 16 bytes, None where the block is unknown. A
        trailer counts as known when its access bytes and user byte (6 to
        9) are; its key bytes are zeros where `keys` says None."""
        count = self._geometry()[1]
        out = (ctypes.c_ubyte * 16)()
        blocks: List[Optional[bytes]] = []
        for block in range(count):
            known = self._lib.rf_image_block(self._handle, block, out)
            blocks.append(bytes(out) if known == 1 else None)
        return blocks

    @property
    def keys(self) -> List[SectorKeys]:
        """Each sector's SectorKeys(a, b), a key None where unknown."""
        count = self._geometry()[2]
        out = (ctypes.c_ubyte * 6)()
        keys = []
        for sector in range(count):
            pair = []
            for key_type in (_KEY_A, _KEY_B):
                known = self._lib.rf_image_key(self._handle, sector, key_type, out)
                pair.append(bytes(out) if known == 1 else None)
            keys.append(SectorKeys(pair[0], pair[1]))
        return keys

    @property
    def complete(self) -> bool:
        """True when every block and every key is known."""
        return self._lib.rf_image_complete(self._live()) == 1

    @property
    def gaps(self) -> List[str]:
        """What the image lacks, one line a sector ("sector 1: key A
        unknown"); empty for a complete image."""
        count = self._lib.rf_image_gap(self._live(), 0, None)
        text = ctypes.create_string_buffer(_native.TEXT_SIZE)
        out = []
        for index in range(max(count, 0)):
            self._lib.rf_image_gap(self._handle, index, text)
            out.append(text.value.decode("utf-8", "replace"))
        return out

    @property
    def card(self) -> Optional[CardInfo]:
        """The card's answers the image records (from block 0 where the
        file has none), or None when unknown."""
        serial, word, byte = ctypes.c_uint(), ctypes.c_ushort(), ctypes.c_ubyte()
        known = self._lib.rf_image_card(self._live(), ctypes.byref(serial), ctypes.byref(word),
                                        ctypes.byref(byte))
        return CardInfo(serial.value, word.value, byte.value) if known == 1 else None

    @property
    def format(self) -> str:
        """The format the image was read from ("flipper", "raw", ...), ""
        for an image not read from a file."""
        return (self._lib.rf_image_format(self._live()) or b"").decode("ascii", "replace")

    def set_block(self, block: int, data: Optional[bytes]) -> None:
        """Set `block` to 16 bytes, or mark it unknown with None. A
        trailer's keys become known as its bytes hold them (None: unknown
        too)."""
        raw = None if data is None else _buffer(data, 16, "data")
        code = self._lib.rf_image_set_block(self._live(), _int(block, 0, 255, "block"), raw)
        if code != OK:
            raise error_for(code, "rf_image_set_block", library=self._lib)

    def set_key(self, sector: int, key_type: int, key: Optional[bytes]) -> None:
        """Set key `key_type` (KEY_A or KEY_B) of `sector` to 6 bytes, or
        mark it unknown with None; the trailer's bytes change too."""
        raw = None if key is None else _buffer(key, 6, "key")
        code = self._lib.rf_image_set_key(self._live(), _int(sector, 0, 39, "sector"),
                                          _int(key_type, 0, 255, "key_type"), raw)
        if code != OK:
            raise error_for(code, "rf_image_set_key", library=self._lib)

    def __repr__(self) -> str:
        if self._handle is None:
            return "<velkar.CardImage closed>"
        return "<velkar.CardImage %d KiB%s>" % (self.size_kib,
                                               "" if self.complete else ", with gaps")


class Key(NamedTuple):
    """A key to try: 6 bytes, and the sector it is known for (tried there
    first), or None for every sector."""
    key: bytes
    sector: Optional[int] = None


# What Reader.dump and Reader.restore take as keys: 6-byte keys, Keys (or
# (key, sector) pairs), an image whose known keys are tried first in their
# own sectors, or the path of a key file.
KeysArg = Union[_PathArg, CardImage, Iterable[Union[bytes, Key, Tuple[bytes, Optional[int]]]]]


def _note_hook(notes):
    def note(context, text):
        notes.append(text.decode("utf-8", "replace") if text else "")
    return _native.NOTE_HOOK(note)


def load_keys(path: _PathArg, notes: Optional[List[str]] = None,
              library: _LibraryArg = None) -> List[Key]:
    """The keys of a key file: a dictionary ('#' starts a comment, blank
    lines skipped, each line's first 12 hex digits its key) or proxmark3's
    binary key file (each key marked with its sector). The warnings (a line
    with more after its key) are appended to `notes` when given. Raises
    ImageFileError or ImageError, naming the file and line, never a key."""
    lib = load_library(library)
    notes = [] if notes is None else notes
    hook = _note_hook(notes)
    name = _path(path)
    message = ctypes.create_string_buffer(_native.TEXT_SIZE)
    capacity = 64
    while True:
        table = (_native.Key * capacity)()
        count = lib.rf_keys_load(name, table, capacity, hook, None, message)
        if count < 0:
            raise _failure(count, "rf_keys_load", message, lib)
        if count <= capacity:
            return [Key(bytes(k.key), None if k.sector < 0 else k.sector)
                    for k in table[:count]]
        capacity = count
        del notes[:]  # read again: its notes come again


def _key_table(keys, lib):
    """The rf_key table for a KeysArg."""
    if isinstance(keys, (str, bytes, os.PathLike)):
        keys = load_keys(keys, library=lib)
    elif isinstance(keys, CardImage):
        keys = [Key(key, sector) for sector, pair in enumerate(keys.keys)
                for key in pair if key is not None]
    rows = []
    for item in keys:
        if isinstance(item, (bytes, bytearray, memoryview)):
            item = Key(bytes(item))
        key, sector = item
        rows.append((bytes(_buffer(key, 6, "key")),
                     -1 if sector is None else _int(sector, 0, 39, "sector")))
    table = (_native.Key * max(len(rows), 1))()
    for row, (key, sector) in zip(table, rows):
        row.key[:] = key
        row.sector = sector
    return table, len(rows)


class DumpSector(NamedTuple):
    """What a dump did with one sector (Reader.dump's progress): `opened`
    is KEY_A or KEY_B, the key that opened it, or None; `unread` the
    blocks of the sector not read, with why."""
    sector: int
    first_block: int
    blocks: int
    opened: Optional[int]
    unread: Sequence[Tuple[int, str]]


class RestoreEvent(NamedTuple):
    """One thing a restore did or found: `kind` a RESTORE_* value, `block`
    and `sector` (None where none), `key_type` (for RESTORE_KEPT_KEY),
    `code` (the result a failure ended with, else 0), `text` in words."""
    kind: int
    block: Optional[int]
    sector: Optional[int]
    key_type: Optional[int]
    code: int
    text: str


def _opt(value):
    return None if value < 0 else value


def _run(reader, function, make_hook, call_args):
    """Runs a card function with a progress hook: an exception raised by
    the caller's callback stops the work and is raised once it returns."""
    raised: List[BaseException] = []
    hook = make_hook(raised)
    message = ctypes.create_string_buffer(_native.TEXT_SIZE)
    with reader._lock:
        code = getattr(reader._lib, function)(reader._live_handle(function), *call_args(hook),
                                              message)
    return code, message, raised


def dump(reader, keys: KeysArg, size_kib: int, retries: int,
         progress: Optional[Callable[[DumpSector], object]]) -> CardImage:
    """Reader.dump."""
    lib = reader._lib
    table, count = _key_table(keys, lib)
    _int(size_kib, 0, 4, "size_kib")
    if size_kib not in (0, 1, 4):
        raise ValueError("size_kib must be 0, 1 or 4, not %d" % size_kib)
    _int(retries, 0, 10, "retries")
    image = ctypes.c_void_p()

    def make_hook(raised):
        def hook(context, sector, _image):
            if progress is None:
                return 0
            s = sector.contents
            unread = [(s.first_block + i, s.why[i].value.decode("utf-8", "replace"))
                      for i in range(s.blocks) if s.unread[i]]
            try:
                return 1 if progress(DumpSector(s.sector, s.first_block, s.blocks,
                                                _opt(s.opened_type), unread)) else 0
            except BaseException as e:  # stop, and raise it after the call
                raised.append(e)
                return 1
        return _native.DUMP_HOOK(hook)

    code, message, raised = _run(reader, "rf_card_dump", make_hook, lambda hook: (
        size_kib, table, count, retries, hook, None, ctypes.byref(image)))
    made = CardImage(image.value, lib) if image.value else None
    if raised:
        raise raised[0]
    if code in (OK, 1) and made is not None:  # RF_FAIL: some blocks or keys unknown
        return made
    error = _failure(code, "rf_card_dump", message, lib)
    error.image = made  # what was read before it stopped, or None
    raise error


def restore_flags(trailers, zero_keys, block0, dry_run, strict_serial):
    """The RESTORE_* flags of Reader.restore's options."""
    return ((RESTORE_ALL if trailers else 0) | (RESTORE_ZERO_KEYS if zero_keys else 0)
            | (RESTORE_BLOCK0 if block0 else 0) | (RESTORE_DRY_RUN if dry_run else 0)
            | (RESTORE_STRICT_SERIAL if strict_serial else 0))


def restore(reader, image: CardImage, keys: KeysArg, flags: int, retries: int,
            progress: Optional[Callable[[RestoreEvent], object]]) -> List[RestoreEvent]:
    """Reader.restore of an image."""
    lib = reader._lib
    table, count = _key_table(keys, lib)
    _int(retries, 0, 10, "retries")
    events: List[RestoreEvent] = []

    def make_hook(raised):
        def hook(context, event):
            e = event.contents
            seen = RestoreEvent(e.kind, _opt(e.block), _opt(e.sector), _opt(e.key_type), e.code,
                                e.text.decode("utf-8", "replace"))
            events.append(seen)
            try:
                return 1 if progress is not None and progress(seen) else 0
            except BaseException as error:
                raised.append(error)
                return 1
        return _native.RESTORE_HOOK(hook)

    code, message, raised = _run(reader, "rf_card_restore", make_hook, lambda hook: (
        image._live(), table, count, retries, flags, hook, None))
    if raised:
        raise raised[0]
    if code != OK:
        error = _failure(code, "rf_card_restore", message, lib)
        error.events = events
        raise error
    return events
