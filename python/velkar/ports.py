"""Serial ports: listing them, and probing them for a reader."""

import ctypes
import os
from typing import Iterable, List, Optional, Union

from . import _native
from ._args import _device_name
from .errors import OPEN_ERROR, error_for
from .library import _LibraryArg, load_library
from .probe import (PROBE_BAD_NAME, PROBE_BUSY, PROBE_NO_DEVICE, PROBE_NO_READER,  # noqa: F401
                    PROBE_NOT_OPENED, PROBE_NOT_SERIAL, PROBE_OUTCOMES, PROBE_PERMISSION,
                    PROBE_READER, ProbeResult)

# A device: a name as str or bytes, or a path.
_DeviceArg = Union[str, bytes, "os.PathLike[str]"]

# The kinds of port (PortInfo.kind).
PORT_UNKNOWN = 0
PORT_USB = 1
PORT_PCI = 2
PORT_BUILTIN = 3
PORT_BLUETOOTH = 4
PORT_VIRTUAL = 5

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
    return ProbeResult._from(result, lib)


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
            return [ProbeResult._from(results[i], lib) for i in range(probed)]
        capacity = probed


def _open_error(lib, function, code, why):
    """The error for an open function's failure `code`; `why` is the
    rf_probe_result its _ex form filled, or None (a port index, which has no
    _ex form). For RF_OPEN_ERROR the error carries the reason the attempt
    itself met, as a ProbeResult in `probe` whose line ends the message:
    nothing is opened or probed again to find it."""
    error = error_for(code, function, library=lib)
    if code != OPEN_ERROR or why is None:
        return error
    result = ProbeResult._from(why, lib)
    error = error_for(code, function, "%s: %s" % (error, result), lib)
    error.probe = result
    return error


def _attempt(lib, name, target, baud):
    """One open: (the open function's result, the reason it gave). A device
    named by a string is opened by the function's _ex form, which opens it
    exactly as the plain one does and also says why it failed (an
    rf_probe_result); a port index has no such form (reason None)."""
    if isinstance(target, int):
        return getattr(lib, name)(target, baud), None
    why = _native.ProbeResult()
    return getattr(lib, name + "_ex")(target, baud, ctypes.byref(why)), why
