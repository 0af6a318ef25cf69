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
bytes of exactly the width the library reads (12 hex digits for a key, 32
for a block), either case, and nothing else: no spaces or ':' between the
bytes (which the velkar tool allows), no "0x". Every character is checked
before the call, since the library converts any character by a fixed rule
and would send bytes nobody typed. Reader.open and Reader.init default to
9600 baud, as the velkar tool does.

Card events, polled as the velkar tool's `watch` polls them:

    with velkar.Reader.init("/dev/ttyUSB0") as reader:
        serial = reader.wait_for_card(timeout=10)    # None: no card came
        ...
        reader.wait_for_removal(timeout=10)          # False: still there
        for event in reader.events():                # until broken off
            print(event.kind, event.serial)          # "card_in", 305419896

or `for event in velkar.watch("/dev/ttyUSB0"): ...`, which opens and
closes the Reader itself. See Reader.events for the kinds of Event.

Finding the reader, and seeing the traffic:

    for port in velkar.list_ports():        # the fields of pyserial's ListPortInfo
        print(port.device, port.vid, port.pid, port.serial_number)
    print(velkar.probe("/dev/ttyUSB0"))     # "/dev/ttyUSB0: a reader answered at 9600 baud"
    readers = [r for r in velkar.find_readers() if r.found]   # sends bytes to every port
    reader = velkar.Reader.init("usb:0403:6001")   # or "usb:0403:6001:SERIAL", or "auto"
    velkar.set_trace(lambda direction, handle, data, time_ns: print(direction, data.hex()))

A Reader that does not open raises an OpenError that says why (no such
device, permission denied, in use, not a serial device, no reader
answered), with the ProbeResult in its `probe`.

A response that passes its check byte and status but is too short to carry
a method's outputs fails (CommandFailed, or ReadError for read and
read_hex), after the failure pause where the command has one: a length
byte damaged by noise can still pass the check byte, and the method would
otherwise return bytes that never came. Each method with outputs says so.

Errors: a call that does not return RF_OK raises a VelkarError, which
carries the result code (`code`) and the library function (`function`),
named and worded by the library (rf_result_name, rf_result_text).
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
3. the library beside this module, libvelkar.so.0 (velkar.dll on
   Windows) in the velkar package folder, as a platform wheel carries it
   (velkar-VERSION-py3-none-linux_x86_64.whl, -win_amd64.whl, -win32.whl);
4. the library this module was installed with, recorded at install by the
   project's CMake install (velkar/_installed.py; a wheel has none);
5. the system loader's search: ctypes.util.find_library("velkar"), then
   libvelkar.so.0 (velkar.dll on Windows) as the loader finds it, e.g.
   through LD_LIBRARY_PATH or the ld.so cache.

A path in 1 or 2 is a file, never a name to search for, and a path that
names no file (or an install record whose library is gone) is an error
rather than a reason to try the next place. Library.path is the file
loaded and Library.found_by how it was found. Nothing is ever downloaded.
"""

import ctypes
import datetime
import os
import sys
import threading
import time
import traceback
from typing import (Callable, Dict, Iterable, Iterator, List, Literal, NamedTuple, Optional,
                    Sequence, Tuple, Union)

from . import _native
from ._native import ENVIRONMENT_VARIABLE, Library, bundled_library, installed_library

__all__ = [
    "Library", "Reader", "load_library", "installed_library", "bundled_library",
    "ENVIRONMENT_VARIABLE",
    "VelkarError", "CommandFailed", "ReadError", "WriteError", "OpenError",
    "NoResponse", "ParamError", "ERRORS", "error_for",
    "lib_ver", "cal_pwd", "watch", "HLRead", "HLReadHex", "HLValue", "Event",
    "CARD_IN", "CARD_OUT", "READER_GONE", "READER_BACK", "POLL_INTERVAL",
    "MISSES_FOR_REMOVAL", "FIRST_RETRY", "LONGEST_RETRY",
    "OK", "FAIL", "WRITE_ERROR", "READ_ERROR", "OPEN_ERROR", "NO_RESPONSE",
    "PARAM_ERROR", "RESULT_NAMES",
    "KEY_A", "KEY_B", "REQUEST_IDLE", "REQUEST_ALL",
    "list_ports", "PortInfo", "probe", "find_readers", "ProbeResult", "set_trace",
    "result_name", "result_text", "TEXT_SIZE",
    "PORT_UNKNOWN", "PORT_USB", "PORT_PCI", "PORT_BUILTIN", "PORT_BLUETOOTH", "PORT_VIRTUAL",
    "PROBE_READER", "PROBE_NO_DEVICE", "PROBE_PERMISSION", "PROBE_BUSY", "PROBE_NOT_SERIAL",
    "PROBE_NO_READER", "PROBE_BAD_NAME", "PROBE_NOT_OPENED", "PROBE_OUTCOMES",
    "TRACE_SENT", "TRACE_RECEIVED", "TRACE_KEYS",
]

__version__: str = "0.1.0"

# What `library=` takes: a path to the library file, or a Library; None
# for the module's order of places.
_LibraryArg = Union[str, "os.PathLike[str]", Library, None]
# A device: a name as str or bytes, or a path.
_DeviceArg = Union[str, bytes, "os.PathLike[str]"]
# set_trace's callback(direction, handle, data, time_ns).
TraceCallback = Callable[[int, int, bytes, int], object]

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

# Size of the library's text fields, terminator included.
TEXT_SIZE = _native.TEXT_SIZE

# The kinds of port (PortInfo.kind).
PORT_UNKNOWN = 0
PORT_USB = 1
PORT_PCI = 2
PORT_BUILTIN = 3
PORT_BLUETOOTH = 4
PORT_VIRTUAL = 5

# The outcomes of a probe, and the name ProbeResult.outcome gives each.
PROBE_READER = 0
PROBE_NO_DEVICE = 1
PROBE_PERMISSION = 2
PROBE_BUSY = 3
PROBE_NOT_SERIAL = 4
PROBE_NO_READER = 5
PROBE_BAD_NAME = 6
PROBE_NOT_OPENED = 7

PROBE_OUTCOMES = {
    PROBE_READER: "reader",
    PROBE_NO_DEVICE: "no_device",
    PROBE_PERMISSION: "permission",
    PROBE_BUSY: "busy",
    PROBE_NOT_SERIAL: "not_serial",
    PROBE_NO_READER: "no_reader",
    PROBE_BAD_NAME: "bad_name",
    PROBE_NOT_OPENED: "not_opened",
}

# The directions of a traced frame, and set_trace's flag for key bytes.
TRACE_SENT = 1
TRACE_RECEIVED = 2
TRACE_KEYS = 1


def _library_text(library, function, code):
    """rf_result_name or rf_result_text of `code` from `library` (a Library,
    a path or None for the module's own), or None where no library loads
    or it has no such function."""
    if library is None or isinstance(library, (str, bytes, os.PathLike)):
        try:
            library = load_library(library)
        except OSError:
            return None
    text = getattr(library, function, lambda code: None)(code)
    return text.decode("utf-8", "replace") if isinstance(text, bytes) else None


def result_name(code: int, library: _LibraryArg = None) -> str:
    """The library's name of result `code` (rf_result_name), as
    "RF_NO_RESPONSE"; "RF_UNKNOWN" for a value that is no result code."""
    return getattr(load_library(library), "rf_result_name")(_i32(code, "code")).decode(
        "utf-8", "replace")


def result_text(code: int, library: _LibraryArg = None) -> str:
    """The library's line of text for result `code` (rf_result_text), as
    "no response from the reader"."""
    return getattr(load_library(library), "rf_result_text")(_i32(code, "code")).decode(
        "utf-8", "replace")


class VelkarError(Exception):
    """A library call that did not return RF_OK: the base of the module's
    error classes.

    `code` is the result code (one of the module's result constants),
    `function` the library function that returned it, `name` the code's
    name and `text` its line of text, both as the library gives them
    (rf_result_name, rf_result_text; `library` is the Library that made
    the call). The message reads "FUNCTION returned NAME (CODE): TEXT";
    `message` replaces it.
    """

    def __init__(self, code: int, function: str, message: Optional[str] = None,
                 library: _LibraryArg = None) -> None:
        self.code = code
        self.function = function
        self._library = library
        if message is None:
            message = "%s returned %s (%d)" % (function, self.name, code)
            if self.text:
                message += ": " + self.text
        super().__init__(message)

    @property
    def name(self) -> str:
        # Only where no library loads at all is the module's table used.
        return (_library_text(self._library, "rf_result_name", self.code)
                or RESULT_NAMES.get(self.code, "result %d" % self.code))

    @property
    def text(self) -> str:
        return _library_text(self._library, "rf_result_text", self.code) or ""


class CommandFailed(VelkarError):
    """RF_FAIL: a response came but failed validation (the reader refused
    the command, or the frame was damaged)."""


class ReadError(CommandFailed):
    """RF_READ_ERROR: RF_FAIL as rf_read and rf_read_hex report it."""


class WriteError(VelkarError):
    """RF_WRITE_ERROR: a request byte was not written (rf_card)."""


class OpenError(VelkarError):
    """RF_OPEN_ERROR: the port did not open or no reader was found, or
    the Reader is closed.

    Raised by Reader.open, Reader.init and reopen for a device named by a
    string, `probe` is the ProbeResult that says why (its outcome and
    detail end the message, e.g. "/dev/ttyUSB0: permission denied: ...");
    for "auto", `readers` holds what the search found. Both are None
    otherwise."""

    probe = None
    readers = None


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


def error_for(code: int, function: str, message: Optional[str] = None,
              library: _LibraryArg = None) -> "VelkarError":
    """The exception for result `code` of `function` (called in `library`,
    None for the module's own): the code's class from ERRORS, or
    VelkarError for a code outside it."""
    return ERRORS.get(code, VelkarError)(code, function, message, library)


class HLRead(NamedTuple):
    """Reader.hl_read's answer: the block's bytes and the card's serial."""
    data: bytes
    serial: int


class HLReadHex(NamedTuple):
    """Reader.hl_readhex's answer: the block as hex text and the card's serial."""
    text: str
    serial: int


class HLValue(NamedTuple):
    """A value block's answer: the card's serial and the value."""
    serial: int
    value: int

# The kinds of Event.
CARD_IN = "card_in"
CARD_OUT = "card_out"
READER_GONE = "reader_gone"
READER_BACK = "reader_back"


class Event(NamedTuple):
    """One card event from Reader.events() or watch().

    `kind` is CARD_IN ("card_in"), CARD_OUT ("card_out"), READER_GONE
    ("reader_gone") or READER_BACK ("reader_back"); `serial` the card's
    serial number (an int, as Reader.card returns it) for card_in and
    card_out, else None; `time` the time.monotonic() at which the event
    was seen; `error` the VelkarError that showed the reader gone (its
    `code` tells how), else None; `wall_time` the same moment on the wall
    clock, a datetime in UTC (timezone-aware). `iso_time` gives it as the
    velkar tool's `watch` prints it, ISO 8601 with milliseconds:
    "2026-12-25T13:04:05.123Z". Both are None only for an Event made by
    hand with the first four fields.
    """

    kind: str
    serial: Optional[int]
    time: float
    error: Optional["VelkarError"]
    wall_time: Optional[datetime.datetime] = None

    @property
    def iso_time(self) -> Optional[str]:
        """`wall_time` in UTC as ISO 8601 text with milliseconds, or None."""
        if self.wall_time is None:
            return None
        utc = self.wall_time.astimezone(datetime.timezone.utc)
        return utc.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (utc.microsecond // 1000)


# How card events are polled, as the velkar tool polls them: one rf_card a
# poll interval; a card is out after this many refusals in a row (one
# refusal may be a damaged answer, not an empty field); a reader that is
# gone is looked for again after FIRST_RETRY seconds, doubling up to
# LONGEST_RETRY, so an unplugged adapter costs little while it is away.
POLL_INTERVAL = 0.1
MISSES_FOR_REMOVAL = 2
FIRST_RETRY = 0.25
LONGEST_RETRY = 4.0

_default = None
_default_lock = threading.Lock()


def load_library(library: _LibraryArg = None) -> Library:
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


_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def _hex(text, chars, what):
    """Exactly `chars` hex digits, as str or bytes, and nothing else. The
    library reads exactly that many characters and converts any of them by
    a fixed rule, never refusing one, so both the width and every character
    are checked here."""
    if isinstance(text, str):
        chars_given = text
    else:
        try:
            chars_given = bytes(memoryview(text)).decode("latin-1")
        except TypeError:
            raise TypeError("%s must be str or bytes, not %s"
                            % (what, type(text).__name__)) from None
    if len(chars_given) != chars:
        raise ValueError("%s must be %d hex digits, not %d characters"
                         % (what, chars, len(chars_given)))
    for index, c in enumerate(chars_given):
        if c not in _HEX_DIGITS:
            raise ValueError("%s: %r at index %d is not a hex digit (%d hex digits, "
                             "nothing between them)" % (what, c, index, chars))
    return chars_given.encode("ascii")


_DISPLAY_POSITIONS = 5


def _display_text(message, raw_chars):
    """The bytes of `message` once they are known to show as typed. The
    display has five positions; a '.' lights the dot of the digit before it
    and takes no position of its own. The library sends whatever it is
    given, and the reader drops what does not fit or shows a stray dot as
    another sign, so such text is refused here, as the velkar tool's
    display command refuses it."""
    if isinstance(message, str):
        try:
            raw = message.encode("latin-1")
        except UnicodeEncodeError as e:
            raise ValueError("message: %r at index %d is not one byte"
                             % (message[e.start], e.start)) from None
    else:
        raw = bytes(memoryview(message))
    positions = 0
    for index, c in enumerate(raw):
        at = "message: index %d" % index
        if c == 0x2E:  # '.'
            if index == 0:
                raise ValueError(at + ": a '.' needs a digit before it to mark")
            before = raw[index - 1]
            if before == 0x2E:
                raise ValueError(at + ": dots in a row; one dot marks the digit before it")
            if not 0x30 <= before <= 0x39:
                raise ValueError(at + ": a '.' after %r is not shown; only a digit "
                                 "carries a dot" % chr(before))
            continue
        plain = 0x30 <= c <= 0x39 or c in (0x20, 0x2D)
        if not plain and not raw_chars:
            raise ValueError(at + ": %r is not a digit, space or '-'; pass raw_chars=True "
                             "to send it as its character code" % chr(c))
        positions += 1
    if positions > _DISPLAY_POSITIONS:
        raise ValueError("message: %d positions, but the display has five (a '.' shares "
                         "its digit's position); the rest would be dropped" % positions)
    return raw


def _deadline(timeout):
    """The time.monotonic() at which a wait of `timeout` seconds ends, or
    None for no end."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout must be a number of seconds or None, not %s"
                        % type(timeout).__name__)
    if not timeout >= 0:
        raise ValueError("timeout must be 0 or more seconds, not %r" % timeout)
    return time.monotonic() + timeout


def _check(code, function, library=None):
    if code != OK:
        raise error_for(code, function, library=library)


def _device_name(device, what="device"):
    """A device named by str, bytes or a path, as the library takes it."""
    name = os.fsencode(device)
    if not name or b"\0" in name:
        raise ValueError("%s must be a non-empty name without NUL" % what)
    return name


# --- functions that need no reader ---------------------------------------

def lib_ver(library: _LibraryArg = None) -> str:
    """The library's version text (rf_lib_ver), e.g. 'ZAV_K8LIB_V3.00'."""
    lib = load_library(library)
    out = ctypes.create_string_buffer(16)
    _check(lib.rf_lib_ver(out), "rf_lib_ver", lib)
    return out.value.decode("ascii", "replace")


def cal_pwd(number: int, library: _LibraryArg = None) -> bytes:
    """The 6-byte key computed from a 32-bit `number` (rf_CalPWD). Only
    the number's four bytes count, so -1 and 0xFFFFFFFF give one key."""
    _int(number, -0x80000000, 0xFFFFFFFF, "number")
    if number > 0x7FFFFFFF:
        number -= 0x100000000
    lib = load_library(library)
    key = (ctypes.c_ubyte * 6)()
    lib.rf_CalPWD(number, key)
    return bytes(key)


def watch(device: _DeviceArg, baud: int = 9600, library: _LibraryArg = None,
          timeout: Optional[float] = None) -> Iterator["Event"]:
    """The card events of the reader at `device`, as Reader.events yields
    them: the reader is found and switched to `baud` as Reader.init does
    it (so an error in opening it is raised here, before the first event),
    and closed when the iteration ends or the iterator is closed. A
    reader that goes away is opened again the same way.

        for event in velkar.watch("/dev/ttyUSB0"):
            print(event.kind, event.serial)
    """
    _deadline(timeout)  # a bad timeout is refused before anything opens
    reader = Reader.init(device, baud, library)
    events = reader.events(timeout)

    def watching():
        with reader:
            yield from events

    return watching()


# --- ports, the search for readers, and the frame trace ----------------

def _text(raw):
    """A text field of the library's structures: None where it is ""."""
    return raw.decode("utf-8", "replace") or None


class PortInfo:
    """One serial port, as list_ports() gives it, with the fields of
    pyserial's ListPortInfo:

    - `device`: the name Reader.open and Reader.init take ("/dev/ttyUSB0",
      "COM3"); `name` its last part ("ttyUSB0");
    - `stable_path`: a name that survives replugging
      (/dev/serial/by-id/...), or None;
    - `kind`: PORT_USB, PORT_PCI, PORT_BUILTIN, PORT_BLUETOOTH,
      PORT_VIRTUAL or PORT_UNKNOWN;
    - `vid`, `pid`: the USB vendor and product IDs (ints), None when the
      port is not a USB one;
    - `serial_number`, `manufacturer`, `product`, `interface`, `location`
      (the USB bus location, "1-1.2:1.0"): None where the system does not
      say, as pyserial gives them;
    - `description`: one line for a person; `hwid`: the hardware ID,
      "USB VID:PID=0403:6001 SER=A1 LOCATION=1-1.2:1.0".

    As with pyserial, a PortInfo also unpacks as (device, description,
    hwid), and sorts by device.
    """

    __slots__ = ("device", "name", "stable_path", "kind", "vid", "pid", "serial_number",
                 "manufacturer", "product", "interface", "location", "description", "hwid")

    def __init__(self, info: _native.PortInfo) -> None:
        self.device = info.device.decode("utf-8", "replace")
        self.name = os.path.basename(self.device)
        self.stable_path = _text(info.stable_path)
        self.kind = info.kind
        self.vid = info.vid if info.vid >= 0 else None
        self.pid = info.pid if info.pid >= 0 else None
        self.serial_number = _text(info.serial_number)
        self.manufacturer = _text(info.manufacturer)
        self.product = _text(info.product)
        self.interface = _text(info.interface_name)
        self.location = _text(info.location)
        self.description = _text(info.description)
        self.hwid = _text(info.hardware_id)

    def _fields(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, PortInfo) and self._fields() == other._fields()

    def __lt__(self, other: "PortInfo") -> bool:
        return self.device < other.device

    def __hash__(self) -> int:
        return hash(self.device)

    def __getitem__(self, index: int) -> Optional[str]:
        return (self.device, self.description, self.hwid)[index]

    def __len__(self) -> int:
        return 3

    def __repr__(self) -> str:
        return "<velkar.PortInfo %s: %s>" % (self.device, self.hwid or self.description)


def list_ports(library: _LibraryArg = None) -> List["PortInfo"]:
    """The serial ports the system has (rf_list_ports), a PortInfo each,
    sorted by device. Opens no port and sends nothing; the listing is made
    anew on every call."""
    lib = load_library(library)
    capacity = 16
    while True:
        table = (_native.PortInfo * capacity)()
        found = lib.rf_list_ports(table, capacity)
        if found < 0:
            raise error_for(found, "rf_list_ports", library=lib)
        if found <= capacity:
            return [PortInfo(table[i]) for i in range(found)]
        capacity = found  # more ports than room: list again with room for all


# The words for each outcome, as a person reads them.
_OUTCOME_WORDS = {
    PROBE_READER: "a reader answered",
    PROBE_NO_DEVICE: "no such device",
    PROBE_PERMISSION: "permission denied",
    PROBE_BUSY: "in use by another program",
    PROBE_NOT_SERIAL: "not a serial device",
    PROBE_NO_READER: "no reader answered at 9600 or 19200 baud",
    PROBE_BAD_NAME: "not a device name the library understands",
    PROBE_NOT_OPENED: "could not be opened",
}


class ProbeResult(NamedTuple):
    """What a probe of one device found (probe(), find_readers()).

    `device` is the device as given or listed; `outcome` the outcome's
    name, one of PROBE_OUTCOMES' values ("reader", "no_device",
    "permission", "busy", "not_serial", "no_reader", "bad_name",
    "not_opened") and `code` its number (PROBE_READER, ...); `baud` the
    rate a reader answered at (9600 or 19200), None when none did;
    `detail` more words on the outcome from the library (the group that
    may open the device and how to join it, the process holding it), ""
    when there is nothing to add. str() gives the whole line:
    "/dev/ttyUSB0: permission denied: ...".
    """

    device: str
    outcome: str
    code: int
    baud: Optional[int]
    detail: str

    @classmethod
    def _from(cls, result: _native.ProbeResult) -> "ProbeResult":
        code = result.outcome
        return cls(result.device.decode("utf-8", "replace"),
                   PROBE_OUTCOMES.get(code, "outcome %d" % code), code,
                   result.baud if code == PROBE_READER else None,
                   result.detail.decode("utf-8", "replace"))

    @property
    def found(self) -> bool:
        """True when a reader answered."""
        return self.code == PROBE_READER

    @property
    def reason(self) -> str:
        """The outcome in words: "no such device", "a reader answered at
        19200 baud", ..."""
        words = _OUTCOME_WORDS.get(self.code, self.outcome)
        if self.found:
            words += " at %d baud" % (self.baud or 0)  # a reader answered at a rate
        return words

    def __str__(self) -> str:
        line = "%s: %s" % (self.device, self.reason)
        return line + ": " + self.detail if self.detail else line


def probe(device: _DeviceArg, library: _LibraryArg = None) -> "ProbeResult":
    """Look for a reader on `device` (rf_probe_device; any name Reader.open
    takes but "auto", e.g. "/dev/ttyUSB0" or "usb:0403:6001"): the device
    is opened, the connection start's probe runs at 9600 and then at 19200
    baud, and the device is closed again; the reader's rate is left as it
    was. A device held by another program is reported busy, never forced.
    Takes up to about 2.5 s when no reader answers, and sends bytes to the
    device. A ProbeResult."""
    lib = load_library(library)
    result = _native.ProbeResult()
    code = lib.rf_probe_device(_device_name(device), ctypes.byref(result))
    if code < 0:
        raise error_for(code, "rf_probe_device", library=lib)
    return ProbeResult._from(result)


def find_readers(extra: Iterable[_DeviceArg] = (), library: _LibraryArg = None) -> List["ProbeResult"]:
    """Probe every port list_ports() lists and then the devices in `extra`
    (names as probe() takes them), all at once (rf_find_readers), so the
    search takes about as long as its slowest probe. A ProbeResult for
    each device probed, in the listing's order, then the extra ones'; a
    device named twice is probed once. Sends bytes to every port it
    opens: run it only when asked to. The readers are
    `[r for r in find_readers() if r.found]`."""
    lib = load_library(library)
    names = [_device_name(device, "a device of extra") for device in extra]
    devices = (ctypes.c_char_p * max(len(names), 1))(*names)
    # Room for every port listed now, and for some that may come meanwhile:
    # a search that found more than there is room for would have to run
    # (and send bytes to every port) again.
    listed = lib.rf_list_ports(None, 0)
    capacity = max(listed, 0) + len(names) + 16
    while True:
        results = (_native.ProbeResult * capacity)()
        probed = lib.rf_find_readers(devices, len(names), results, capacity)
        if probed < 0:
            raise error_for(probed, "rf_find_readers", library=lib)
        if probed <= capacity:
            return [ProbeResult._from(results[i]) for i in range(probed)]
        capacity = probed


# The installed trace of each library: (the ctypes hook, the callable).
# The hook object must live as long as the library may call it.
_traces: Dict[int, Tuple[Library, object, Optional[TraceCallback]]] = {}
_traces_lock = threading.Lock()


_in_hook = threading.local()


def _trace_hook(callback):
    def hook(context, direction, handle, data, length, time_ns):
        _in_hook.active = True
        try:
            callback(direction, handle, ctypes.string_at(data, length), time_ns)
        except Exception:  # never into the library, which has no way to take it
            print("velkar: the trace callback raised; the trace stays on:", file=sys.stderr)
            traceback.print_exc()
        finally:
            _in_hook.active = False
    return _native.TRACE_HOOK(hook)


def set_trace(callback: Optional[TraceCallback], keys: bool = False,
              library: _LibraryArg = None) -> None:
    """Install `callback` as the trace of every Reader of the library
    (rf_set_trace), replacing the one before; None removes it.

    The callback is called as callback(direction, handle, data, time_ns)
    for every request frame written (direction TRACE_SENT) and every
    response read (TRACE_RECEIVED, with every byte taken, noise before the
    frame included), in the thread that runs the command: `handle` is the
    Reader's handle, `data` the bytes, `time_ns` a monotonic clock in
    nanoseconds whose zero is arbitrary. Key bytes show as 0x00 unless
    `keys` is true. When set_trace returns, the previous callback is not
    running and is not called again. An exception in the callback is
    printed to stderr and the trace stays on; the command goes on as if
    there were no trace. The callback must not call set_trace (ParamError).
    Without a trace, the environment variable VELKAR_TRACE (read by the
    library) can still turn one on."""
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable or None, not %s" % type(callback).__name__)
    lib = load_library(library)
    if getattr(_in_hook, "active", False):
        # Refused before the lock, which a set_trace in another thread may
        # hold while it waits for this very callback to return.
        raise error_for(PARAM_ERROR, "rf_set_trace", "rf_set_trace: called from inside the "
                        "trace callback", library=lib)
    with _traces_lock:
        hook = _native.TRACE_HOOK() if callback is None else _trace_hook(callback)
        code = lib.rf_set_trace(hook, None, TRACE_KEYS if keys else 0)
        if code != OK:
            raise error_for(code, "rf_set_trace", library=lib)
        # The previous hook is no longer called: it may go now.
        if callback is None:
            _traces.pop(id(lib), None)
        else:
            _traces[id(lib)] = (lib, hook, callback)


def _open_error(lib, function, target, baud, code):
    """The error for an open function's failure `code`. For a device named
    by a string, RF_OPEN_ERROR says why in words, as the velkar tool does:

    - rf_init_device failed but rf_open_device opens the device: the port
      is fine and no reader answered (the search is not run again, as a
      silent port costs a probe's time);
    - otherwise rf_probe_device opens the device as the open did and
      names the reason (no such device, permission denied, in use, ...);
    - for "auto", find_readers() searches again and the error lists what
      it found (none, or several readers)."""
    error = error_for(code, function, library=lib)
    if code != OPEN_ERROR or not isinstance(target, bytes):
        return error
    shown = target.decode("utf-8", "replace")
    if target == b"auto":
        readers = [r for r in find_readers(library=lib) if r.found]
        if readers:
            found = "%d readers found (%s); name one of them" % (
                len(readers), ", ".join("%s at %d baud" % (r.device, r.baud) for r in readers))
        else:
            found = "no reader found on any port"
        error = error_for(code, function, "%s: auto: %s" % (error, found), lib)
        error.readers = readers
        return error
    result = None
    if function == "rf_init_device":
        handle = lib.rf_open_device(target, baud)
        if handle >= 0:
            lib.rf_exit(handle)
            result = ProbeResult(shown, PROBE_OUTCOMES[PROBE_NO_READER], PROBE_NO_READER, None,
                                 "")
    if result is None:
        try:
            result = probe(target, lib)
        except VelkarError:  # a name the probe does not take: no more to say
            return error
    error = error_for(code, function, "%s: %s" % (error, result), lib)
    error.probe = result
    return error


# --- the reader ----------------------------------------------------------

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
        handle = getattr(lib, name)(target, baud)
        if handle < 0:
            raise _open_error(lib, name, target, baud, handle)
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
        code = self._reopen()
        if code < 0:
            name, target, baud = self._opened_by or ("", b"", 0)
            raise _open_error(self._lib, name, target, baud, code)

    def _reopen(self):
        """reopen() giving the open function's result instead of raising."""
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
            name, target, baud = self._opened_by
            handle = getattr(self._lib, name)(target, baud)
            if handle >= 0:
                self._handle = handle
            return handle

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
        deadline = _deadline(timeout)
        while True:
            code, serial = self._poll_card()
            if code == OK:
                return serial
            if code != FAIL:
                raise error_for(code, "rf_card", library=self._lib)
            if not self._pause(POLL_INTERVAL, deadline):
                return None

    def wait_for_removal(self, timeout: Optional[float] = None) -> bool:
        """Wait for the field to be empty: True once MISSES_FOR_REMOVAL (2)
        polls in a row found no card (a single refusal may be a damaged
        answer while the card is still there), also when there was no card
        to begin with; False when the card was still there after `timeout`
        seconds (None: wait as long as it takes). A refusal at the end is
        confirmed by one more poll, so False always means that the last
        poll found a card, and the wait may end up to POLL_INTERVAL
        seconds late. Polls and raises as wait_for_card does."""
        deadline = _deadline(timeout)
        misses = 0
        while True:
            code, _ = self._poll_card()
            if code == OK:
                misses = 0
            elif code == FAIL:
                misses += 1
                if misses >= MISSES_FOR_REMOVAL:
                    return True
            else:
                raise error_for(code, "rf_card", library=self._lib)
            if not self._pause(POLL_INTERVAL, None if misses else deadline):
                return False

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
        if self._closed:
            raise OpenError(OPEN_ERROR, "rf_card", "rf_card: the reader is closed", self._lib)
        _deadline(timeout)
        return self._events(timeout)

    def _events(self, timeout):
        present = None  # the serial of the card in the field
        misses = 0
        connected = self._handle is not None
        reopened = False  # opened again, but not yet answering
        retry = FIRST_RETRY
        # The quiet time runs while the iteration waits, not while the
        # caller handles an event: it starts when the caller asks again.
        quiet_since = time.monotonic()
        while not self._closed:
            until = None if timeout is None else quiet_since + timeout
            try:
                if not connected:
                    if not self._pause(retry, until) or self._closed:
                        return
                    if self._reopen() < 0:
                        retry = min(retry * 2, LONGEST_RETRY)
                        continue
                    connected = reopened = True
                code, serial = self._poll_card()
            except OpenError:
                if self._closed:  # closed by another thread meanwhile
                    return
                raise
            now = time.monotonic()
            wall = datetime.datetime.now(datetime.timezone.utc)
            seen = []
            if code not in (OK, FAIL):
                connected = False
                if reopened:  # opened, but still no reader: not back yet
                    retry = min(retry * 2, LONGEST_RETRY)
                    continue
                present, misses = None, 0
                seen.append(Event(READER_GONE, None, now,
                                  error_for(code, "rf_card", library=self._lib), wall))
            else:
                if reopened:
                    reopened, retry = False, FIRST_RETRY
                    seen.append(Event(READER_BACK, None, now, None, wall))
                if code == OK:
                    misses = 0
                    if present is not None and present != serial:
                        seen.append(Event(CARD_OUT, present, now, None, wall))
                        present = None
                    if present is None:
                        present = serial
                        seen.append(Event(CARD_IN, serial, now, None, wall))
                elif present is not None:
                    misses += 1
                    if misses >= MISSES_FOR_REMOVAL:
                        seen.append(Event(CARD_OUT, present, now, None, wall))
                        present, misses = None, 0
            for event in seen:
                yield event
            if seen:
                quiet_since = time.monotonic()
                until = None if timeout is None else quiet_since + timeout
            if not connected:
                if self._opened_by is None:  # a bare handle: nothing to reopen
                    return
            elif not self._pause(POLL_INTERVAL, until):
                return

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

    def restore(self, block: int) -> None:
        """rf_restore: copy the value in `block` into the reader's transfer
        buffer; no block changes until transfer() writes the buffer."""
        self._call("rf_restore", _u8(block, "block"))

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
