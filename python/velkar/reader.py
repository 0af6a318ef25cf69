"""The Reader: one open connection to a reader, a method for each of the
library's commands."""

import ctypes
import threading
import time
from typing import (Callable, Iterator, List, Literal, Optional, Sequence, Tuple, Union,
                    overload)

from . import card as _card
from . import events as _events
from .answers import HLRead, HLReadHex, HLValue
from ._args import _buffer, _device_name, _display_text, _hex, _i32, _int, _u8, _u16, _u32
from ._native import Library
from .card import CardImage, DumpSector, KeysArg, RestoreEvent
from .errors import OPEN_ERROR, OpenError, _check
from .events import Event
from .functions import cal_pwd, lib_ver
from .library import _LibraryArg, load_library
from .ports import _attempt, _DeviceArg, _open_error

# Mode bytes as the reader (and velkar-sim) reads them. The library passes
# every mode byte on unchanged; these are names for the usual values.
KEY_A = 0
KEY_B = 4
REQUEST_IDLE = 0
REQUEST_ALL = 1


class Reader:
    """An open connection to a reader: a device handle and the library it
    came from. Use Reader.open() or Reader.init(); close() (or leaving a
    `with` block) calls rf_exit once.

    Calls on one Reader are serialized: the library requires that calls
    sharing a handle do not overlap, so a Reader used from several threads
    runs one call at a time. Different Readers are independent.

    A Reader from open() or init() remembers how it was opened, so that
    reopen() and events() can open the same device the same way again; one
    made from a bare handle cannot be reopened.
    """

    def __init__(self, handle: int, library: _LibraryArg = None) -> None:
        self._lib = load_library(library)
        self._handle = _int(handle, 0, 0x7FFFFFFF, "handle")
        self._lock = threading.RLock()
        self._closed = False
        self._closing = threading.Event()
        # (library function, device argument, baud) for reopen().
        self._opened_by: Optional[Tuple[str, object, int]] = None

    @classmethod
    def _start(cls, by_index, by_name, device, baud, library):
        lib = load_library(library)
        baud = _i32(baud, "baud")
        if isinstance(device, int) and not isinstance(device, bool):
            name, target = by_index, _int(device, 0, 0x7FFFFFFF, "port")
        else:
            target = _device_name(device)
            name = by_name
        handle, why = _attempt(lib, name, target, baud)
        if handle < 0:
            raise _open_error(lib, name, handle, why)
        reader = cls(handle, lib)
        reader._opened_by = (name, target, baud)
        return reader

    @classmethod
    def open(cls, device: Union[int, _DeviceArg], baud: int = 9600,
             library: _LibraryArg = None) -> "Reader":
        """Open `device` at line rate `baud` without talking to the reader
        (so `baud` must be the rate the reader listens at; 9600 by default,
        as for the velkar tool): an int is a port index (rf_open; 0 is
        /dev/ttyS0 or COM1), a str or path names the device
        (rf_open_device)."""
        return cls._start("rf_open", "rf_open_device", device, baud, library)

    @classmethod
    def init(cls, device: Union[int, _DeviceArg], baud: int = 9600,
             library: _LibraryArg = None) -> "Reader":
        """Open `device`, find the reader and switch it to `baud` (9600 or
        19200; 9600 by default, as for the velkar tool): rf_init for a port
        index, rf_init_device for a path."""
        return cls._start("rf_init", "rf_init_device", device, baud, library)

    @property
    def handle(self) -> int:
        """The device handle, or None once closed (or while a reader that
        went away has not been reopened)."""
        return self._handle

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._closed

    @property
    def library(self) -> Library:
        return self._lib

    def close(self) -> None:
        """Close the handle (rf_exit). Closing again does nothing: the
        number could by then belong to another open file. Other methods
        raise OpenError once the Reader is closed. Closing it from another
        thread ends an iteration of events() and makes a waiting
        wait_for_card or wait_for_removal raise OpenError, within a poll."""
        self._closing.set()
        with self._lock:
            self._closed = True
            if self._handle is not None:
                handle, self._handle = self._handle, None
                self._lib.rf_exit(handle)

    def reopen(self) -> None:
        """Close the handle and open the device again as open() or init()
        opened it (rf_open_device or rf_init_device, or the port index
        functions, with the same rate): for a reader that went away and is
        back. Raises the open function's error when it does not open (the
        Reader then has no handle until a reopen succeeds), ValueError for
        a Reader made from a bare handle, OpenError once closed."""
        code, why = self._reopen()
        if code < 0:
            name = self._opened_by[0] if self._opened_by else "reopen"
            raise _open_error(self._lib, name, code, why)

    def _reopen(self):
        """reopen() giving the open function's result and the reason it
        gave (or None) instead of raising."""
        with self._lock:
            if self._closed:
                raise OpenError(OPEN_ERROR, "reopen", "reopen: the reader is closed",
                                self._lib)
            if self._opened_by is None:
                raise ValueError("this Reader was made from a handle: there is no device "
                                 "to reopen")
            if self._handle is not None:
                handle, self._handle = self._handle, None
                self._lib.rf_exit(handle)
            handle, why = _attempt(self._lib, *self._opened_by)
            if handle >= 0:
                self._handle = handle
            return handle, why

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> "Literal[False]":
        self.close()
        return False

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown: nothing left to report to
            pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "handle %d" % self._handle
        return "<velkar.Reader %s>" % state

    def _live_handle(self, name):
        # What the library answers for a closed handle, without passing it
        # a number that may by now be another file's. Call with the lock.
        if self._handle is None:
            if self._closed:
                raise OpenError(OPEN_ERROR, name, "%s: the reader is closed" % name, self._lib)
            raise OpenError(OPEN_ERROR, name, "%s: the reader went away and is not "
                            "reopened" % name, self._lib)
        return self._handle

    def _call(self, name, *args):
        with self._lock:
            _check(getattr(self._lib, name)(self._live_handle(name), *args), name, self._lib)

    # --- reader device ---

    def config(self, mode: int, value: int) -> None:
        """rf_config: send two configuration bytes."""
        self._call("rf_config", _u8(mode, "mode"), _u8(value, "value"))

    def get_status(self) -> bytes:
        """rf_get_status: the reader's 14 status bytes. A response too
        short to carry them fails with CommandFailed, after the failure
        pause."""
        out = (ctypes.c_ubyte * 14)()
        self._call("rf_get_status", out)
        return bytes(out)

    def beep(self, value: int) -> None:
        """rf_beep: sound the buzzer; `value` is sent as it is."""
        self._call("rf_beep", _u16(value, "value"))

    def beep1(self, value: int) -> None:
        """rf_beep1: the reader's second buzzer command."""
        self._call("rf_beep1", _u16(value, "value"))

    def dispmsg(self, message: Union[str, bytes], raw_chars: bool = False) -> None:
        """rf_dispmsg: show `message` (str or bytes) on the reader's
        five-position display, right-aligned; "" blanks it.

        Text that the display would not show as typed is refused with
        ValueError before anything is sent, as the velkar tool's `display`
        refuses it: more than five positions once each '.' is folded into
        the digit before it (the rest would be dropped), a leading '.',
        dots in a row, a '.' after anything but a digit. Characters other
        than digits, '.', space and '-' go out as their character codes
        (a reader shows what it makes of them), so they are sent only with
        `raw_chars=True`."""
        raw = _display_text(message, raw_chars)
        self._call("rf_dispmsg", len(raw), raw)

    def get_sn(self) -> int:
        """GetSN: take in a frame the reader sent unasked; its first four
        body bytes as an int."""
        out = ctypes.c_uint()
        self._call("GetSN", ctypes.byref(out))
        return out.value

    def lib_ver(self) -> str:
        """rf_lib_ver of this reader's library."""
        return lib_ver(self._lib)

    # --- card activation ---

    def card(self, mode: int = REQUEST_ALL) -> int:
        """rf_card: request, anticollision and select; the card's serial
        number. A response too short to carry it fails with CommandFailed
        (rf_card has no failure pause)."""
        out = ctypes.c_uint()
        self._call("rf_card", _u8(mode, "mode"), ctypes.byref(out))
        return out.value

    def request(self, mode: int = REQUEST_ALL) -> int:
        """rf_request: the 16-bit answer of a card in the field. A response
        too short to carry it fails with CommandFailed (no failure
        pause)."""
        out = ctypes.c_ushort()
        self._call("rf_request", _u8(mode, "mode"), ctypes.byref(out))
        return out.value

    def anticoll(self, reserved: int = 0) -> int:
        """rf_anticoll: the serial number of one card. A response too short
        to carry it fails with CommandFailed, after the failure pause."""
        out = ctypes.c_uint()
        self._call("rf_anticoll", _u8(reserved, "reserved"), ctypes.byref(out))
        return out.value

    def select(self, serial: int) -> int:
        """rf_select: select card `serial`; the card's answer byte (0x08 a
        1 KiB card, 0x18 a 4 KiB one on the common reader). A response too
        short to carry it fails with CommandFailed, after the failure
        pause."""
        out = ctypes.c_ubyte()
        self._call("rf_select", _u32(serial, "serial"), ctypes.byref(out))
        return out.value

    def halt(self) -> None:
        """rf_halt: put the card to sleep."""
        self._call("rf_halt")

    # --- card events ---

    def _poll_card(self):
        """One rf_card with request mode ALL: (result code, serial)."""
        out = ctypes.c_uint()
        with self._lock:
            code = self._lib.rf_card(self._live_handle("rf_card"), REQUEST_ALL,
                                     ctypes.byref(out))
        return code, out.value

    def _pause(self, seconds, deadline):
        """Waits `seconds`, or until `deadline` (a time.monotonic() or None)
        if that comes first, or until the Reader is closed. False when the
        deadline had already passed, so the caller should stop."""
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            seconds = min(seconds, left)
        self._closing.wait(seconds)
        return True


    def wait_for_card(self, timeout: Optional[float] = None) -> Optional[int]:
        """Wait for a card: its serial number once rf_card (request mode
        ALL) takes one up, or None when none came within `timeout` seconds
        (None: wait as long as it takes; 0: look once). A card already in
        the field is returned at once. Polls every POLL_INTERVAL seconds,
        as the velkar tool's `card --wait` does; a refusal means no card
        yet. A reader that is gone (any result other than RF_OK or a
        refusal) raises that result's error, e.g. NoResponse; a closed
        Reader raises OpenError.

        Each poll takes the card up anew, so an authentication in force
        is lost."""
        return _events.wait_for_card(self, timeout)

    def wait_for_removal(self, timeout: Optional[float] = None) -> bool:
        """Wait for the field to be empty: True once MISSES_FOR_REMOVAL (2)
        polls in a row found no card (a single refusal may be a damaged
        answer while the card is still there), also when there was no card
        to begin with; False when the card was still there after `timeout`
        seconds (None: wait as long as it takes). A refusal at the end is
        confirmed by one more poll, so False always means that the last
        poll found a card, and the wait may end up to POLL_INTERVAL
        seconds late. Polls and raises as wait_for_card does."""
        return _events.wait_for_removal(self, timeout)

    def events(self, timeout: Optional[float] = None) -> Iterator["Event"]:
        """An iterator of Event: what the velkar tool's `watch` prints.

        - CARD_IN (with the serial): rf_card (request mode ALL) took a card
          up where there was none, also a card already in the field when
          the iteration starts;
        - CARD_OUT (with the serial): MISSES_FOR_REMOVAL (2) polls in a row
          were refused, or another card answered (its CARD_IN follows);
        - READER_GONE (with the `error`): rf_card gave a result other than
          RF_OK or a refusal (no answer, the line hung up). Whatever card
          was there is no longer known to be: no CARD_OUT is given for it,
          and it comes in again after READER_BACK;
        - READER_BACK: the device was opened again as it was first opened
          (see reopen()) and the reader answers a poll. Tries come after
          FIRST_RETRY (0.25) seconds, then twice as long each time, up to
          LONGEST_RETRY (4) seconds between tries.

        Polls every POLL_INTERVAL seconds. The iteration ends when it has
        waited `timeout` seconds for the next event (None: never; the time
        the caller spends between events does not count), when the
        Reader is closed (also from another thread), and after READER_GONE
        for a Reader made from a bare handle, which has nothing to reopen.
        Break off the loop to stop earlier. Each poll takes the card up
        anew, so an authentication in force is lost; other calls on the
        Reader between events take their turn as usual. Raises OpenError
        at once for a closed Reader."""
        return _events.events(self, timeout)

    # --- keys and authentication ---

    def load_key(self, mode: int, sector: int, key: bytes) -> None:
        """rf_load_key: store a 6-byte `key` in the reader (sector 0-39)."""
        self._call("rf_load_key", _u8(mode, "mode"), _u8(sector, "sector"),
                   _buffer(key, 6, "key"))

    def load_key_hex(self, mode: int, sector: int, key_text: Union[str, bytes]) -> None:
        """rf_load_key_hex: as load_key with the key as exactly 12 hex
        digits, str or bytes, either case (sector 0-15). Any other character
        (a space, ':', "0x") is refused with ValueError naming its index."""
        self._call("rf_load_key_hex", _u8(mode, "mode"), _u8(sector, "sector"),
                   _hex(key_text, 12, "key_text"))

    def authentication(self, mode: int, sector: int) -> None:
        """rf_authentication: authenticate `sector` with the key the reader
        holds for `mode`."""
        self._call("rf_authentication", _u8(mode, "mode"), _u8(sector, "sector"))

    def authentication_2(self, first_byte: int, second_byte: int, third_byte: int) -> None:
        """rf_authentication_2: the reader's second authentication
        command."""
        self._call("rf_authentication_2", _u8(first_byte, "first_byte"),
                   _u8(second_byte, "second_byte"), _u8(third_byte, "third_byte"))

    def changeb3(self, sector: int, first_key: bytes, access: Sequence[int], second_key: bytes,
                 reserved: int = 0) -> None:
        """rf_changeb3: rewrite a sector trailer with two 6-byte keys and
        four access values (a sequence of four ints, each 0-7)."""
        given = tuple(access)
        if len(given) != 4:
            raise ValueError("access must hold 4 values, not %d" % len(given))
        values = [_u8(a, "access_%d" % i) for i, a in enumerate(given)]
        self._call("rf_changeb3", _u8(sector, "sector"), _buffer(first_key, 6, "first_key"),
                   *values, _u8(reserved, "reserved"), _buffer(second_key, 6, "second_key"))

    def cal_pwd(self, number: int) -> bytes:
        """rf_CalPWD of this reader's library."""
        return cal_pwd(number, self._lib)

    # --- blocks ---

    def read(self, block: int) -> bytes:
        """rf_read: the 16 bytes of `block`. A response too short to carry
        them fails with ReadError, after the failure pause."""
        out = (ctypes.c_ubyte * 16)()
        self._call("rf_read", _u8(block, "block"), out)
        return bytes(out)

    def read_hex(self, block: int) -> str:
        """rf_read_hex: `block` (0-63) as 32 upper-case hex characters. A
        response too short to carry the 16 bytes fails with ReadError,
        after the failure pause."""
        out = ctypes.create_string_buffer(33)
        self._call("rf_read_hex", _u8(block, "block"), out)
        return out.raw[:32].decode("ascii", "replace")

    def write(self, block: int, data: bytes) -> None:
        """rf_write: write 16 bytes to `block`."""
        self._call("rf_write", _u8(block, "block"), _buffer(data, 16, "data"))

    def write_hex(self, block: int, text: Union[str, bytes]) -> None:
        """rf_write_hex: write the 16 bytes given as exactly 32 hex digits
        (str or bytes, either case; any other character is refused with
        ValueError naming its index) to `block`."""
        self._call("rf_write_hex", _u8(block, "block"), _hex(text, 32, "text"))

    def check_write(self, serial: int, mode: int, block: int, data: bytes) -> None:
        """rf_check_write: the reader writes 16 bytes to `block` of card
        `serial` and checks them."""
        self._call("rf_check_write", _u32(serial, "serial"), _u8(mode, "mode"),
                   _u8(block, "block"), _buffer(data, 16, "data"))

    def check_writehex(self, serial: int, mode: int, block: int, text: Union[str, bytes]) -> None:
        """rf_check_writehex: as check_write with the data as exactly 32
        hex digits, checked as write_hex checks them."""
        self._call("rf_check_writehex", _u32(serial, "serial"), _u8(mode, "mode"),
                   _u8(block, "block"), _hex(text, 32, "text"))

    # --- value blocks ---

    def initval(self, block: int, value: int) -> None:
        """rf_initval: set `block` up as a value block holding `value`."""
        self._call("rf_initval", _u8(block, "block"), _i32(value, "value"))

    def increment(self, block: int, value: int) -> None:
        """rf_increment: add `value` to the value in `block` and put the
        sum in the reader's transfer buffer. The block itself does not
        change until transfer() writes the buffer to a block."""
        self._call("rf_increment", _u8(block, "block"), _i32(value, "value"))

    def decrement(self, block: int, value: int) -> None:
        """rf_decrement: subtract `value` from the value in `block` and put
        the difference in the reader's transfer buffer. The block itself
        does not change until transfer() writes the buffer to a block."""
        self._call("rf_decrement", _u8(block, "block"), _i32(value, "value"))

    def readval(self, block: int) -> int:
        """rf_readval: the value held by `block`. A response too short to
        carry it fails with CommandFailed, after the failure pause."""
        out = ctypes.c_int()
        self._call("rf_readval", _u8(block, "block"), ctypes.byref(out))
        return out.value

    @overload
    def restore(self, block: int) -> None: ...

    @overload
    def restore(self, block: "CardImage", keys: "KeysArg" = (), *, trailers: bool = False,
                block0: bool = False, zero_keys: bool = False, dry_run: bool = False,
                strict_serial: bool = False, retries: int = 3,
                progress: "Optional[Callable[[RestoreEvent], object]]" = None
                ) -> "List[RestoreEvent]": ...

    def restore(self, block: "Union[int, CardImage]", keys: "KeysArg" = (), *,
                trailers: bool = False, block0: bool = False, zero_keys: bool = False,
                dry_run: bool = False, strict_serial: bool = False, retries: int = 3,
                progress: "Optional[Callable[[RestoreEvent], object]]" = None
                ) -> "Optional[List[RestoreEvent]]":
        """With a block number, rf_restore: copy the value in `block` into
        the reader's transfer buffer; no block changes until transfer()
        writes the buffer.

        With a CardImage, write the image onto the card in the field
        (rf_card_restore), as the velkar tool's restore does it: each block
        read back; data blocks only, unless `trailers` (each sector's
        trailer after its data, never with an unknown key, nor with a key
        of zeros unless `zero_keys`: the card's key is kept where a key
        tried opens the sector) or `block0`; `dry_run` compares and writes
        nothing; `strict_serial` refuses an image of another card. A
        trailer whose access bits would lock its sector, or a block 0 that
        does not fit its serial, is refused before the card is touched
        (ImageError). `keys` are tried first (as Reader.dump takes them),
        then the image's own. Returns the RestoreEvents (each also given to
        `progress`, which stops the restore by returning true or raising);
        a restore that did not write everything raises CommandFailed, or
        what stopped it, with the events in its `events`."""
        if isinstance(block, CardImage):
            flags = _card.restore_flags(trailers, zero_keys, block0, dry_run, strict_serial)
            return _card.restore(self, block, keys, flags, retries, progress)
        self._call("rf_restore", _u8(block, "block"))
        return None

    def dump(self, keys: "KeysArg" = (), size_kib: int = 0, retries: int = 3,
             progress: "Optional[Callable[[DumpSector], object]]" = None) -> "CardImage":
        """Read the whole card in the field (rf_card_dump) into a CardImage,
        as the velkar tool's dump does: each sector opened with the first
        of `keys` that fits (6-byte keys, Key(key, sector) pairs tried
        first in their sector, a CardImage whose known keys are, or the path
        of a key file), key A first, then key B; a missing or damaged
        answer asked again up to `retries` times. `size_kib` 1 or 4 insists
        on that size, 0 takes the card's answer byte. The image is returned
        also when some blocks or keys could not be read (see its
        `complete` and `gaps`). `progress` gets a DumpSector after each
        sector; returning true or raising stops the dump (CardStopped, or
        what it raised). A reader that goes silent raises NoResponse; the
        error's `image` holds what was read before the stop."""
        return _card.dump(self, keys, size_kib, retries, progress)

    def transfer(self, block: int) -> None:
        """rf_transfer: write the reader's transfer buffer (filled by
        increment, decrement or restore in the same authentication) to
        `block`, as a value block."""
        self._call("rf_transfer", _u8(block, "block"))

    # --- combined one-call operations ---

    def hl_authentication(self, mode: int, serial: int, second_mode: int, sector: int) -> None:
        """rf_HL_authentication: authenticate `sector` of card `serial`."""
        self._call("rf_HL_authentication", _u8(mode, "mode"), _u32(serial, "serial"),
                   _u8(second_mode, "second_mode"), _u8(sector, "sector"))

    def hl_read(self, mode: int, block: int, serial: int) -> "HLRead":
        """rf_HL_read: HLRead(data, serial) for `block` of card `serial`,
        the serial as the reader reports it. A response too short to carry
        both fails with CommandFailed, after the failure pause."""
        data = (ctypes.c_ubyte * 16)()
        out = ctypes.c_uint()
        self._call("rf_HL_read", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), data, ctypes.byref(out))
        return HLRead(bytes(data), out.value)

    def hl_readhex(self, mode: int, block: int, serial: int) -> "HLReadHex":
        """rf_HL_readhex: HLReadHex(text, serial), text as 32 upper-case
        hex characters. A response too short to carry the serial number and
        the 16 bytes fails with CommandFailed, after the failure pause."""
        text = ctypes.create_string_buffer(33)
        out = ctypes.c_uint()
        self._call("rf_HL_readhex", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), text, ctypes.byref(out))
        return HLReadHex(text.raw[:32].decode("ascii", "replace"), out.value)

    def hl_write(self, mode: int, block: int, serial: int, data: bytes) -> None:
        """rf_HL_write: write 16 bytes to `block` of card `serial`."""
        self._call("rf_HL_write", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), _buffer(data, 16, "data"))

    def hl_writehex(self, mode: int, block: int, serial: int, text: Union[str, bytes]) -> None:
        """rf_HL_writehex: as hl_write with the data as exactly 32 hex
        digits, checked as write_hex checks them."""
        self._call("rf_HL_writehex", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), _hex(text, 32, "text"))

    def hl_initval(self, mode: int, block: int, serial: int, value: int) -> None:
        """rf_HL_initval: set `block` of card `serial` up as a value
        block."""
        held = ctypes.c_int(_i32(value, "value"))
        self._call("rf_HL_initval", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), ctypes.byref(held))

    def _hl_value(self, name, mode, block, serial, value):
        serial_out = ctypes.c_uint()
        value_out = ctypes.c_int()
        self._call(name, _u8(mode, "mode"), _u8(block, "block"), _u32(serial, "serial"),
                   _i32(value, "value"), ctypes.byref(serial_out), ctypes.byref(value_out))
        return HLValue(serial_out.value, value_out.value)

    def hl_increment(self, mode: int, block: int, serial: int, value: int) -> "HLValue":
        """rf_HL_increment: add `value` to `block` of card `serial`;
        HLValue(serial, value) as the reader reports them. A response too
        short to carry both fails with CommandFailed, after the failure
        pause."""
        return self._hl_value("rf_HL_increment", mode, block, serial, value)

    def hl_decrement(self, mode: int, block: int, serial: int, value: int) -> "HLValue":
        """rf_HL_decrement: as hl_increment, subtracting `value`. A response
        too short to carry the serial number and the value fails with
        CommandFailed, after the failure pause."""
        return self._hl_value("rf_HL_decrement", mode, block, serial, value)

    # --- 16-bit values and key change ---

    def initval_ml(self, value: int) -> None:
        """rf_initval_ml: set the 16-bit value up."""
        self._call("rf_initval_ml", _u16(value, "value"))

    def readval_ml(self) -> int:
        """rf_readval_ml: the 16-bit value. A response too short to carry
        it fails with CommandFailed, after the failure pause."""
        out = ctypes.c_ushort()
        self._call("rf_readval_ml", ctypes.byref(out))
        return out.value

    def decrement_transfer(self, block: int, value: int) -> None:
        """rf_decrement_transfer: subtract the 16-bit `value`. `block` is
        taken for the call's shape only: the library sends 0 in its place."""
        self._call("rf_decrement_transfer", _u8(block, "block"), _u16(value, "value"))

    def change_ml(self, mode: int, serial: int, first_key_text: Union[str, bytes], first_byte: int,
                  second_byte: int, second_key_text: Union[str, bytes]) -> int:
        """rf_change_ml: change keys on card `serial`, the keys as exactly
        12 hex digits each (checked as load_key_hex checks them); the serial
        number the reader reports. A response too short to carry it fails
        with CommandFailed, after the failure pause."""
        out = ctypes.c_uint()
        self._call("rf_change_ml", _u8(mode, "mode"), _u32(serial, "serial"),
                   _hex(first_key_text, 12, "first_key_text"),
                   _u8(first_byte, "first_byte"), _u8(second_byte, "second_byte"),
                   _hex(second_key_text, 12, "second_key_text"), ctypes.byref(out))
        return out.value
