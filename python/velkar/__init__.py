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

from . import _native, access
from ._native import ENVIRONMENT_VARIABLE, Library, bundled_library, installed_library
from .card import (KEY_FROM_TRAILER, RESTORE_ALL, RESTORE_BLOCK0, RESTORE_CHECKED,
                   RESTORE_DRY_RUN, RESTORE_FAILED, RESTORE_KEPT_KEY, RESTORE_NOTE, RESTORE_SAME,
                   RESTORE_SECTOR, RESTORE_SERIAL, RESTORE_SKIPPED, RESTORE_STOPPED,
                   RESTORE_STRICT_SERIAL, RESTORE_UNCHANGED, RESTORE_WOULD, RESTORE_WRITTEN,
                   RESTORE_ZERO_KEYS, SAVE_FORCE, CardImage, CardInfo, DumpSector, Key,
                   RestoreEvent, SectorKeys, load_keys)
from .errors import (CARD_STOPPED, ERRORS, FAIL, IMAGE_BAD, IMAGE_FILE, IMAGE_GAPS, NO_RESPONSE, OK,
                     OPEN_ERROR, PARAM_ERROR, READ_ERROR, RESULT_NAMES, WRITE_ERROR, CardStopped,
                     CommandFailed, ImageError, ImageFileError, ImageGapsError, NoResponse,
                     OpenError, ParamError, ReadError, VelkarError, WriteError, error_for)
from .events import (CARD_IN, CARD_OUT, FIRST_RETRY, LONGEST_RETRY, MISSES_FOR_REMOVAL,
                     POLL_INTERVAL, READER_BACK, READER_GONE, Event)
from .functions import cal_pwd, lib_ver, result_name, result_text
from .library import load_library
from .ports import (PORT_BLUETOOTH, PORT_BUILTIN, PORT_PCI, PORT_UNKNOWN, PORT_USB, PORT_VIRTUAL,
                    PROBE_BAD_NAME, PROBE_BUSY, PROBE_NO_DEVICE, PROBE_NO_READER,
                    PROBE_NOT_OPENED, PROBE_NOT_SERIAL, PROBE_OUTCOMES, PROBE_PERMISSION,
                    PROBE_READER, PortInfo, ProbeResult, find_readers, list_ports, probe)
from .reader import (KEY_A, KEY_B, REQUEST_ALL, REQUEST_IDLE, HLRead, HLReadHex, HLValue,
                     Reader)
from .trace import (TRACE_KEYS, TRACE_NOTE, TRACE_NOTES, TRACE_RECEIVED, TRACE_SENT,
                    set_trace)
from .trace import TraceCallback  # noqa: F401  (the callback's type, for hints)
from .watch import watch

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
    "TRACE_SENT", "TRACE_RECEIVED", "TRACE_KEYS", "TRACE_NOTE", "TRACE_NOTES",
    "access", "CardImage", "SectorKeys", "CardInfo", "Key", "load_keys", "DumpSector",
    "RestoreEvent", "ImageError", "ImageFileError", "ImageGapsError", "CardStopped",
    "IMAGE_BAD", "IMAGE_FILE", "IMAGE_GAPS", "CARD_STOPPED", "SAVE_FORCE", "KEY_FROM_TRAILER",
    "RESTORE_ALL", "RESTORE_ZERO_KEYS", "RESTORE_BLOCK0", "RESTORE_DRY_RUN",
    "RESTORE_STRICT_SERIAL", "RESTORE_WRITTEN", "RESTORE_SAME", "RESTORE_UNCHANGED",
    "RESTORE_FAILED", "RESTORE_SKIPPED", "RESTORE_KEPT_KEY", "RESTORE_WOULD", "RESTORE_NOTE",
    "RESTORE_CHECKED", "RESTORE_SERIAL", "RESTORE_SECTOR", "RESTORE_STOPPED",
]

__version__: str = "0.1.0"

# Size of the library's text fields, terminator included.
TEXT_SIZE = _native.TEXT_SIZE
