"""velkar: a contactless card reader on a serial port, from Python.

    import velkar

    with velkar.Reader.init("/dev/ttyUSB0") as reader:     # 9600 baud
        serial = reader.card(velkar.REQUEST_ALL)
        reader.load_key(velkar.KEY_A, 1, bytes.fromhex("FFFFFFFFFFFF"))
        reader.authentication(velkar.KEY_A, 1)
        data = reader.read(4)          # 16 bytes

Every library function rf_NAME is the Reader method NAME (rf_HL_read is
hl_read, GetSN is get_sn); rf_lib_ver and rf_CalPWD, which need no reader,
are the module functions lib_ver() and cal_pwd(). Methods return bytes,
ints or str (for hex text). Hex text arguments are accepted as str or
bytes. Reader.open and Reader.init default to 9600 baud, as the velkar
tool does.

Errors: a call that does not return RF_OK raises a VelkarError, which
carries the result code (`code`) and the library function (`function`).
Each result code has its own subclass:

    RF_FAIL          CommandFailed   a response came but failed validation
    RF_READ_ERROR    ReadError       RF_FAIL as rf_read and rf_read_hex
                                     report it (a CommandFailed too)
    RF_WRITE_ERROR   WriteError      a request byte was not written
    RF_OPEN_ERROR    OpenError       port not opened, reader not found
    RF_NO_RESPONSE   NoResponse      no answer from the reader
    RF_PARAM_ERROR   ParamError      an argument the library refused

A code outside this table raises VelkarError itself. A Reader method that
talks to the reader raises OpenError (code RF_OPEN_ERROR) once the Reader
is closed, without calling the library; lib_ver() and cal_pwd() need no
reader and still work. Arguments the library cannot take safely (a short
buffer, an int that does not fit its C type) are refused before the call
with ValueError or TypeError.

Which library is loaded, first match wins:

1. `library=` given to the call (a path to the file, or a Library);
2. the environment variable VELKAR_LIBRARY, a path to the library file
   (an empty value counts as unset);
3. the library this module was installed with, recorded at install by the
   project's CMake install (velkar/_installed.py; a wheel has none);
4. the system loader's search: ctypes.util.find_library("velkar"), then
   libvelkar.so.0 (velkar.dll on Windows) as the loader finds it, e.g.
   through LD_LIBRARY_PATH or the ld.so cache.

A path in 1 or 2 is a file, never a name to search for, and a path that
names no file (or an install record whose library is gone) is an error
rather than a reason to try the next place. Library.path is the file
loaded and Library.found_by how it was found. Nothing is ever downloaded.
"""

import ctypes
import os
import threading
from collections import namedtuple

from ._native import ENVIRONMENT_VARIABLE, Library, installed_library

__all__ = [
    "Library", "Reader", "load_library", "installed_library", "ENVIRONMENT_VARIABLE",
    "VelkarError", "CommandFailed", "ReadError", "WriteError", "OpenError",
    "NoResponse", "ParamError", "ERRORS", "error_for",
    "lib_ver", "cal_pwd", "HLRead", "HLReadHex", "HLValue",
    "OK", "FAIL", "WRITE_ERROR", "READ_ERROR", "OPEN_ERROR", "NO_RESPONSE",
    "PARAM_ERROR", "RESULT_NAMES",
    "KEY_A", "KEY_B", "REQUEST_IDLE", "REQUEST_ALL",
]

__version__ = "0.1.0"

# Result codes.
OK = 0
FAIL = 1
WRITE_ERROR = 2
READ_ERROR = -128
OPEN_ERROR = -130
NO_RESPONSE = -132
PARAM_ERROR = -135

RESULT_NAMES = {
    OK: "RF_OK",
    FAIL: "RF_FAIL",
    WRITE_ERROR: "RF_WRITE_ERROR",
    READ_ERROR: "RF_READ_ERROR",
    OPEN_ERROR: "RF_OPEN_ERROR",
    NO_RESPONSE: "RF_NO_RESPONSE",
    PARAM_ERROR: "RF_PARAM_ERROR",
}

# Mode bytes as the reader (and velkar-sim) reads them. The library passes
# every mode byte on unchanged; these are names for the usual values.
KEY_A = 0
KEY_B = 4
REQUEST_IDLE = 0
REQUEST_ALL = 1


class VelkarError(Exception):
    """A library call that did not return RF_OK: the base of the module's
    error classes.

    `code` is the result code (one of the module's result constants),
    `function` the library function that returned it, `name` the code's
    name. `message` replaces the usual text "FUNCTION returned NAME (CODE)".
    """

    def __init__(self, code, function, message=None):
        self.code = code
        self.function = function
        self.name = RESULT_NAMES.get(code, "result %d" % code)
        if message is None:
            message = "%s returned %s (%d)" % (function, self.name, code)
        super().__init__(message)


class CommandFailed(VelkarError):
    """RF_FAIL: a response came but failed validation (the reader refused
    the command, or the frame was damaged)."""


class ReadError(CommandFailed):
    """RF_READ_ERROR: RF_FAIL as rf_read and rf_read_hex report it."""


class WriteError(VelkarError):
    """RF_WRITE_ERROR: a request byte was not written (rf_card)."""


class OpenError(VelkarError):
    """RF_OPEN_ERROR: the port did not open or no reader was found, or
    the Reader is closed."""


class NoResponse(VelkarError):
    """RF_NO_RESPONSE: the reader did not answer."""


class ParamError(VelkarError):
    """RF_PARAM_ERROR: the library refused an argument; nothing was sent."""


# The class raised for each result code.
ERRORS = {
    FAIL: CommandFailed,
    READ_ERROR: ReadError,
    WRITE_ERROR: WriteError,
    OPEN_ERROR: OpenError,
    NO_RESPONSE: NoResponse,
    PARAM_ERROR: ParamError,
}


def error_for(code, function, message=None):
    """The exception for result `code` of `function`: the code's class
    from ERRORS, or VelkarError for a code outside it."""
    return ERRORS.get(code, VelkarError)(code, function, message)


HLRead = namedtuple("HLRead", "data serial")
HLReadHex = namedtuple("HLReadHex", "text serial")
HLValue = namedtuple("HLValue", "serial value")

_default = None
_default_lock = threading.Lock()


def load_library(library=None):
    """The Library for `library`: a Library is returned as it is, a path is
    loaded, and None gives the library found in the module's order
    (VELKAR_LIBRARY, the install record, the loader's search), found and
    loaded once and then shared."""
    global _default
    if isinstance(library, Library):
        return library
    if library is not None:
        return Library(library)
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default


# --- argument conversion -------------------------------------------------

def _int(value, low, high, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be in %d..%d, not %d" % (what, low, high, value))
    return value


def _u8(value, what):
    return _int(value, 0, 0xFF, what)


def _u16(value, what):
    return _int(value, 0, 0xFFFF, what)


def _u32(value, what):
    return _int(value, 0, 0xFFFFFFFF, what)


def _i32(value, what):
    return _int(value, -0x80000000, 0x7FFFFFFF, what)


def _buffer(data, size, what):
    """Exactly `size` bytes from a bytes-like object, as a C array."""
    try:
        raw = bytes(memoryview(data))
    except TypeError:
        raise TypeError("%s must be bytes-like, not %s"
                        % (what, type(data).__name__)) from None
    if len(raw) != size:
        raise ValueError("%s must be %d bytes, not %d" % (what, size, len(raw)))
    return (ctypes.c_ubyte * size).from_buffer_copy(raw)


def _hex(text, chars, what):
    """Exactly `chars` characters of hex text, as str or bytes. The library
    reads exactly that many characters, so the length is checked here;
    which characters they are is the library's business."""
    if isinstance(text, str):
        try:
            raw = text.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError("%s must be ASCII hex text" % what) from None
    else:
        try:
            raw = bytes(memoryview(text))
        except TypeError:
            raise TypeError("%s must be str or bytes, not %s"
                            % (what, type(text).__name__)) from None
    if len(raw) != chars:
        raise ValueError("%s must be %d hex characters, not %d"
                         % (what, chars, len(raw)))
    return raw


def _check(code, function):
    if code != OK:
        raise error_for(code, function)


# --- functions that need no reader ---------------------------------------

def lib_ver(library=None):
    """The library's version text (rf_lib_ver), e.g. 'ZAV_K8LIB_V3.00'."""
    lib = load_library(library)
    out = ctypes.create_string_buffer(16)
    _check(lib.rf_lib_ver(out), "rf_lib_ver")
    return out.value.decode("ascii", "replace")


def cal_pwd(number, library=None):
    """The 6-byte key computed from a 32-bit `number` (rf_CalPWD). Only
    the number's four bytes count, so -1 and 0xFFFFFFFF give one key."""
    _int(number, -0x80000000, 0xFFFFFFFF, "number")
    if number > 0x7FFFFFFF:
        number -= 0x100000000
    lib = load_library(library)
    key = (ctypes.c_ubyte * 6)()
    lib.rf_CalPWD(number, key)
    return bytes(key)


# --- the reader ----------------------------------------------------------

class Reader:
    """An open connection to a reader: a device handle and the library it
    came from. Use Reader.open() or Reader.init(); close() (or leaving a
    `with` block) calls rf_exit once.

    Calls on one Reader are serialized: the library requires that calls
    sharing a handle do not overlap, so a Reader used from several threads
    runs one call at a time. Different Readers are independent.
    """

    def __init__(self, handle, library=None):
        self._lib = load_library(library)
        self._handle = _int(handle, 0, 0x7FFFFFFF, "handle")
        self._lock = threading.RLock()

    @classmethod
    def _start(cls, by_index, by_name, device, baud, library):
        lib = load_library(library)
        baud = _i32(baud, "baud")
        if isinstance(device, int) and not isinstance(device, bool):
            name = by_index
            handle = getattr(lib, by_index)(_int(device, 0, 0x7FFFFFFF, "port"), baud)
        else:
            path = os.fsencode(device)
            if not path or b"\0" in path:
                raise ValueError("device must be a non-empty path without NUL")
            name = by_name
            handle = getattr(lib, by_name)(path, baud)
        if handle < 0:
            raise error_for(handle, name)
        return cls(handle, lib)

    @classmethod
    def open(cls, device, baud=9600, library=None):
        """Open `device` at line rate `baud` without talking to the reader
        (so `baud` must be the rate the reader listens at; 9600 by default,
        as for the velkar tool): an int is a port index (rf_open; 0 is
        /dev/ttyS0 or COM1), a str or path names the device
        (rf_open_device)."""
        return cls._start("rf_open", "rf_open_device", device, baud, library)

    @classmethod
    def init(cls, device, baud=9600, library=None):
        """Open `device`, find the reader and switch it to `baud` (9600 or
        19200; 9600 by default, as for the velkar tool): rf_init for a port
        index, rf_init_device for a path."""
        return cls._start("rf_init", "rf_init_device", device, baud, library)

    @property
    def handle(self):
        """The device handle, or None once closed."""
        return self._handle

    @property
    def closed(self):
        return self._handle is None

    @property
    def library(self):
        return self._lib

    def close(self):
        """Close the handle (rf_exit). Closing again does nothing: the
        number could by then belong to another open file. Other methods
        raise OpenError once the Reader is closed."""
        with self._lock:
            if self._handle is not None:
                handle, self._handle = self._handle, None
                self._lib.rf_exit(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:  # interpreter shutdown: nothing left to report to
            pass

    def __repr__(self):
        state = "closed" if self._handle is None else "handle %d" % self._handle
        return "<velkar.Reader %s>" % state

    def _call(self, name, *args):
        with self._lock:
            if self._handle is None:
                # What the library answers for a closed handle, without
                # passing it a number that may by now be another file's.
                raise OpenError(OPEN_ERROR, name, "%s: the reader is closed" % name)
            _check(getattr(self._lib, name)(self._handle, *args), name)

    # --- reader device ---

    def config(self, mode, value):
        """rf_config: send two configuration bytes."""
        self._call("rf_config", _u8(mode, "mode"), _u8(value, "value"))

    def get_status(self):
        """rf_get_status: the reader's 14 status bytes."""
        out = (ctypes.c_ubyte * 14)()
        self._call("rf_get_status", out)
        return bytes(out)

    def beep(self, value):
        """rf_beep: sound the buzzer; `value` is sent as it is."""
        self._call("rf_beep", _u16(value, "value"))

    def beep1(self, value):
        """rf_beep1: the reader's second buzzer command."""
        self._call("rf_beep1", _u16(value, "value"))

    def dispmsg(self, message):
        """rf_dispmsg: show `message` (str or bytes, at most 255
        characters) on the reader's display."""
        if isinstance(message, str):
            raw = message.encode("latin-1")
        else:
            raw = bytes(memoryview(message))
        if len(raw) > 255:
            raise ValueError("message must be at most 255 bytes")
        self._call("rf_dispmsg", len(raw), raw)

    def get_sn(self):
        """GetSN: take in a frame the reader sent unasked; its first four
        body bytes as an int."""
        out = ctypes.c_uint()
        self._call("GetSN", ctypes.byref(out))
        return out.value

    def lib_ver(self):
        """rf_lib_ver of this reader's library."""
        return lib_ver(self._lib)

    # --- card activation ---

    def card(self, mode=REQUEST_ALL):
        """rf_card: request, anticollision and select; the card's serial
        number."""
        out = ctypes.c_uint()
        self._call("rf_card", _u8(mode, "mode"), ctypes.byref(out))
        return out.value

    def request(self, mode=REQUEST_ALL):
        """rf_request: the 16-bit answer of a card in the field."""
        out = ctypes.c_ushort()
        self._call("rf_request", _u8(mode, "mode"), ctypes.byref(out))
        return out.value

    def anticoll(self, reserved=0):
        """rf_anticoll: the serial number of one card."""
        out = ctypes.c_uint()
        self._call("rf_anticoll", _u8(reserved, "reserved"), ctypes.byref(out))
        return out.value

    def select(self, serial):
        """rf_select: select card `serial`; the card's answer byte."""
        out = ctypes.c_ubyte()
        self._call("rf_select", _u32(serial, "serial"), ctypes.byref(out))
        return out.value

    def halt(self):
        """rf_halt: put the card to sleep."""
        self._call("rf_halt")

    # --- keys and authentication ---

    def load_key(self, mode, sector, key):
        """rf_load_key: store a 6-byte `key` in the reader (sector 0-39)."""
        self._call("rf_load_key", _u8(mode, "mode"), _u8(sector, "sector"),
                   _buffer(key, 6, "key"))

    def load_key_hex(self, mode, sector, key_text):
        """rf_load_key_hex: as load_key with 12 hex characters (sector
        0-15)."""
        self._call("rf_load_key_hex", _u8(mode, "mode"), _u8(sector, "sector"),
                   _hex(key_text, 12, "key_text"))

    def authentication(self, mode, sector):
        """rf_authentication: authenticate `sector` with the key the reader
        holds for `mode`."""
        self._call("rf_authentication", _u8(mode, "mode"), _u8(sector, "sector"))

    def authentication_2(self, first_byte, second_byte, third_byte):
        """rf_authentication_2: the reader's second authentication
        command."""
        self._call("rf_authentication_2", _u8(first_byte, "first_byte"),
                   _u8(second_byte, "second_byte"), _u8(third_byte, "third_byte"))

    def changeb3(self, sector, first_key, access, second_key, reserved=0):
        """rf_changeb3: rewrite a sector trailer with two 6-byte keys and
        four access values (a sequence of four ints, each 0-7)."""
        access = tuple(access)
        if len(access) != 4:
            raise ValueError("access must hold 4 values, not %d" % len(access))
        access = [_u8(a, "access_%d" % i) for i, a in enumerate(access)]
        self._call("rf_changeb3", _u8(sector, "sector"), _buffer(first_key, 6, "first_key"),
                   *access, _u8(reserved, "reserved"), _buffer(second_key, 6, "second_key"))

    def cal_pwd(self, number):
        """rf_CalPWD of this reader's library."""
        return cal_pwd(number, self._lib)

    # --- blocks ---

    def read(self, block):
        """rf_read: the 16 bytes of `block`."""
        out = (ctypes.c_ubyte * 16)()
        self._call("rf_read", _u8(block, "block"), out)
        return bytes(out)

    def read_hex(self, block):
        """rf_read_hex: `block` (0-63) as 32 upper-case hex characters."""
        out = ctypes.create_string_buffer(33)
        self._call("rf_read_hex", _u8(block, "block"), out)
        return out.raw[:32].decode("ascii", "replace")

    def write(self, block, data):
        """rf_write: write 16 bytes to `block`."""
        self._call("rf_write", _u8(block, "block"), _buffer(data, 16, "data"))

    def write_hex(self, block, text):
        """rf_write_hex: write 32 hex characters to `block`."""
        self._call("rf_write_hex", _u8(block, "block"), _hex(text, 32, "text"))

    def check_write(self, serial, mode, block, data):
        """rf_check_write: the reader writes 16 bytes to `block` of card
        `serial` and checks them."""
        self._call("rf_check_write", _u32(serial, "serial"), _u8(mode, "mode"),
                   _u8(block, "block"), _buffer(data, 16, "data"))

    def check_writehex(self, serial, mode, block, text):
        """rf_check_writehex: as check_write with 32 hex characters."""
        self._call("rf_check_writehex", _u32(serial, "serial"), _u8(mode, "mode"),
                   _u8(block, "block"), _hex(text, 32, "text"))

    # --- value blocks ---

    def initval(self, block, value):
        """rf_initval: set `block` up as a value block holding `value`."""
        self._call("rf_initval", _u8(block, "block"), _i32(value, "value"))

    def increment(self, block, value):
        """rf_increment: add `value` to `block`."""
        self._call("rf_increment", _u8(block, "block"), _i32(value, "value"))

    def decrement(self, block, value):
        """rf_decrement: subtract `value` from `block`."""
        self._call("rf_decrement", _u8(block, "block"), _i32(value, "value"))

    def readval(self, block):
        """rf_readval: the value held by `block`."""
        out = ctypes.c_int()
        self._call("rf_readval", _u8(block, "block"), ctypes.byref(out))
        return out.value

    def restore(self, block):
        """rf_restore: load `block` into the reader's transfer buffer."""
        self._call("rf_restore", _u8(block, "block"))

    def transfer(self, block):
        """rf_transfer: write the transfer buffer to `block`."""
        self._call("rf_transfer", _u8(block, "block"))

    # --- combined one-call operations ---

    def hl_authentication(self, mode, serial, second_mode, sector):
        """rf_HL_authentication: authenticate `sector` of card `serial`."""
        self._call("rf_HL_authentication", _u8(mode, "mode"), _u32(serial, "serial"),
                   _u8(second_mode, "second_mode"), _u8(sector, "sector"))

    def hl_read(self, mode, block, serial):
        """rf_HL_read: HLRead(data, serial) for `block` of card `serial`."""
        data = (ctypes.c_ubyte * 16)()
        out = ctypes.c_uint()
        self._call("rf_HL_read", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), data, ctypes.byref(out))
        return HLRead(bytes(data), out.value)

    def hl_readhex(self, mode, block, serial):
        """rf_HL_readhex: HLReadHex(text, serial), text as 32 hex
        characters."""
        text = ctypes.create_string_buffer(33)
        out = ctypes.c_uint()
        self._call("rf_HL_readhex", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), text, ctypes.byref(out))
        return HLReadHex(text.raw[:32].decode("ascii", "replace"), out.value)

    def hl_write(self, mode, block, serial, data):
        """rf_HL_write: write 16 bytes to `block` of card `serial`."""
        self._call("rf_HL_write", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), _buffer(data, 16, "data"))

    def hl_writehex(self, mode, block, serial, text):
        """rf_HL_writehex: as hl_write with 32 hex characters."""
        self._call("rf_HL_writehex", _u8(mode, "mode"), _u8(block, "block"),
                   _u32(serial, "serial"), _hex(text, 32, "text"))

    def hl_initval(self, mode, block, serial, value):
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

    def hl_increment(self, mode, block, serial, value):
        """rf_HL_increment: HLValue(serial, value) as the reader reports
        them."""
        return self._hl_value("rf_HL_increment", mode, block, serial, value)

    def hl_decrement(self, mode, block, serial, value):
        """rf_HL_decrement: HLValue(serial, value) as the reader reports
        them."""
        return self._hl_value("rf_HL_decrement", mode, block, serial, value)

    # --- 16-bit values and key change ---

    def initval_ml(self, value):
        """rf_initval_ml: set the 16-bit value up."""
        self._call("rf_initval_ml", _u16(value, "value"))

    def readval_ml(self):
        """rf_readval_ml: the 16-bit value."""
        out = ctypes.c_ushort()
        self._call("rf_readval_ml", ctypes.byref(out))
        return out.value

    def decrement_transfer(self, block, value):
        """rf_decrement_transfer: subtract the 16-bit `value`. `block` is
        taken for the call's shape only: the library sends 0 in its place."""
        self._call("rf_decrement_transfer", _u8(block, "block"), _u16(value, "value"))

    def change_ml(self, mode, serial, first_key_text, first_byte, second_byte,
                  second_key_text):
        """rf_change_ml: change keys on card `serial`; the serial number the
        reader reports."""
        out = ctypes.c_uint()
        self._call("rf_change_ml", _u8(mode, "mode"), _u32(serial, "serial"),
                   _hex(first_key_text, 12, "first_key_text"),
                   _u8(first_byte, "first_byte"), _u8(second_byte, "second_byte"),
                   _hex(second_key_text, 12, "second_key_text"), ctypes.byref(out))
        return out.value
