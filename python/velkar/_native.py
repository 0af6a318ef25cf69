"""Loading the velkar shared library and declaring its functions.

Every exported function is one row of PROTOTYPES: its name, result type
and argument types, in the header's order of arguments.

Which library is loaded follows the order in the package's docstring:
an explicit path, VELKAR_LIBRARY, the library a wheel carries beside the
module, the install record, the loader's search.
"""

import ctypes
import ctypes.util
import os
from typing import TYPE_CHECKING, Any, Optional, Union

ENVIRONMENT_VARIABLE = "VELKAR_LIBRARY"

# The file names the loader is asked for when nothing else names a
# library: the library's soname carries its major version, which these
# prototypes belong to.
if os.name == "nt":
    LOADER_NAMES = ("velkar.dll",)
else:
    LOADER_NAMES = ("libvelkar.so.0",)

# VELKAR_CALL: 32-bit Windows builds use the Windows API calling
# convention, for the library's functions and for the hooks it calls.
STDCALL = os.name == "nt" and ctypes.sizeof(ctypes.c_void_p) == 4

_u8 = ctypes.c_ubyte
_u16 = ctypes.c_ushort
_u32 = ctypes.c_uint
_i32 = ctypes.c_int
_p_u8 = ctypes.POINTER(ctypes.c_ubyte)
_p_u16 = ctypes.POINTER(ctypes.c_ushort)
_p_u32 = ctypes.POINTER(ctypes.c_uint)
_p_i32 = ctypes.POINTER(ctypes.c_int)
_text = ctypes.c_char_p
_p_text = ctypes.POINTER(ctypes.c_char_p)

# Size of every text field of the structures below, terminator included.
TEXT_SIZE = 256


class PortInfo(ctypes.Structure):
    """struct rf_port_info: one serial port as rf_list_ports describes it."""
    _fields_ = [
        ("device", ctypes.c_char * TEXT_SIZE),
        ("stable_path", ctypes.c_char * TEXT_SIZE),
        ("kind", ctypes.c_int),
        ("vid", ctypes.c_int),
        ("pid", ctypes.c_int),
        ("serial_number", ctypes.c_char * TEXT_SIZE),
        ("manufacturer", ctypes.c_char * TEXT_SIZE),
        ("product", ctypes.c_char * TEXT_SIZE),
        ("interface_name", ctypes.c_char * TEXT_SIZE),
        ("location", ctypes.c_char * TEXT_SIZE),
        ("description", ctypes.c_char * TEXT_SIZE),
        ("hardware_id", ctypes.c_char * TEXT_SIZE),
    ]


class ProbeResult(ctypes.Structure):
    """struct rf_probe_result: what a probe of one device found."""
    _fields_ = [
        ("device", ctypes.c_char * TEXT_SIZE),
        ("outcome", ctypes.c_int),
        ("baud", ctypes.c_int),
        ("detail", ctypes.c_char * TEXT_SIZE),
    ]


# rf_time_ns: a 64-bit unsigned count of nanoseconds.
TIME_NS = ctypes.c_uint64

# rf_trace_hook(context, direction, handle, bytes, length, time_ns), called
# in VELKAR_CALL like every library function.
TRACE_HOOK = (getattr(ctypes, "WINFUNCTYPE") if STDCALL else ctypes.CFUNCTYPE)(
    None, ctypes.c_void_p, _i32, _i32, _p_u8, _i32, TIME_NS)

# The card functions' structures and hooks.
class Key(ctypes.Structure):
    """struct rf_key: a key to try, and the sector it is known for (-1 for
    every sector)."""
    _fields_ = [
        ("key", ctypes.c_ubyte * 6),
        ("sector", ctypes.c_int),
    ]


class DumpSector(ctypes.Structure):
    """struct rf_dump_sector: what rf_card_dump did with one sector."""
    _fields_ = [
        ("sector", ctypes.c_int),
        ("first_block", ctypes.c_int),
        ("blocks", ctypes.c_int),
        ("opened_type", ctypes.c_int),
        ("opened_key", ctypes.c_int),
        ("key_a", ctypes.c_int),
        ("key_b", ctypes.c_int),
        ("unread", ctypes.c_int * 16),
        ("why", (ctypes.c_char * TEXT_SIZE) * 16),
    ]


class RestoreEvent(ctypes.Structure):
    """struct rf_restore_event: one thing rf_card_restore did or found."""
    _fields_ = [
        ("kind", ctypes.c_int),
        ("block", ctypes.c_int),
        ("sector", ctypes.c_int),
        ("key_type", ctypes.c_int),
        ("code", ctypes.c_int),
        ("text", ctypes.c_char * TEXT_SIZE),
    ]


_HOOK_TYPE = getattr(ctypes, "WINFUNCTYPE") if STDCALL else ctypes.CFUNCTYPE
# rf_note_hook(context, text)
NOTE_HOOK = _HOOK_TYPE(None, ctypes.c_void_p, ctypes.c_char_p)
# rf_dump_hook(context, sector, image): nonzero stops the dump.
DUMP_HOOK = _HOOK_TYPE(_i32, ctypes.c_void_p, ctypes.POINTER(DumpSector), ctypes.c_void_p)
# rf_restore_hook(context, event): nonzero stops the restore.
RESTORE_HOOK = _HOOK_TYPE(_i32, ctypes.c_void_p, ctypes.POINTER(RestoreEvent))

# An rf_image handle is opaque: a pointer the library made.
_image = ctypes.c_void_p
_p_image = ctypes.POINTER(ctypes.c_void_p)
_p_key = ctypes.POINTER(Key)
_message = ctypes.c_char_p  # out: TEXT_SIZE bytes, from create_string_buffer

# name, result type, argument types (the handle first where there is one)
PROTOTYPES = (
    ("rf_init", _i32, (_i32, _i32)),
    ("rf_open", _i32, (_i32, _i32)),
    ("rf_exit", _i32, (_i32,)),
    ("rf_open_device", _i32, (_text, _i32)),
    ("rf_init_device", _i32, (_text, _i32)),
    ("rf_config", _i32, (_i32, _u8, _u8)),
    ("rf_get_status", _i32, (_i32, _p_u8)),
    ("rf_beep", _i32, (_i32, _u16)),
    ("rf_beep1", _i32, (_i32, _u16)),
    ("rf_dispmsg", _i32, (_i32, _u8, _text)),
    ("GetSN", _i32, (_i32, _p_u32)),
    ("rf_lib_ver", _i32, (ctypes.c_char_p,)),
    ("rf_card", _i32, (_i32, _u8, _p_u32)),
    ("rf_request", _i32, (_i32, _u8, _p_u16)),
    ("rf_anticoll", _i32, (_i32, _u8, _p_u32)),
    ("rf_select", _i32, (_i32, _u32, _p_u8)),
    ("rf_halt", _i32, (_i32,)),
    ("rf_load_key", _i32, (_i32, _u8, _u8, _p_u8)),
    ("rf_load_key_hex", _i32, (_i32, _u8, _u8, _text)),
    ("rf_authentication", _i32, (_i32, _u8, _u8)),
    ("rf_authentication_2", _i32, (_i32, _u8, _u8, _u8)),
    ("rf_changeb3", _i32, (_i32, _u8, _p_u8, _u8, _u8, _u8, _u8, _u8, _p_u8)),
    ("rf_CalPWD", None, (_i32, _p_u8)),
    ("rf_read", _i32, (_i32, _u8, _p_u8)),
    ("rf_read_hex", _i32, (_i32, _u8, ctypes.c_char_p)),
    ("rf_write", _i32, (_i32, _u8, _p_u8)),
    ("rf_write_hex", _i32, (_i32, _u8, _text)),
    ("rf_check_write", _i32, (_i32, _u32, _u8, _u8, _p_u8)),
    ("rf_check_writehex", _i32, (_i32, _u32, _u8, _u8, _text)),
    ("rf_initval", _i32, (_i32, _u8, _i32)),
    ("rf_increment", _i32, (_i32, _u8, _i32)),
    ("rf_decrement", _i32, (_i32, _u8, _i32)),
    ("rf_readval", _i32, (_i32, _u8, _p_i32)),
    ("rf_restore", _i32, (_i32, _u8)),
    ("rf_transfer", _i32, (_i32, _u8)),
    ("rf_HL_authentication", _i32, (_i32, _u8, _u32, _u8, _u8)),
    ("rf_HL_read", _i32, (_i32, _u8, _u8, _u32, _p_u8, _p_u32)),
    ("rf_HL_readhex", _i32, (_i32, _u8, _u8, _u32, ctypes.c_char_p, _p_u32)),
    ("rf_HL_write", _i32, (_i32, _u8, _u8, _u32, _p_u8)),
    ("rf_HL_writehex", _i32, (_i32, _u8, _u8, _u32, _text)),
    ("rf_HL_initval", _i32, (_i32, _u8, _u8, _u32, _p_i32)),
    ("rf_HL_increment", _i32, (_i32, _u8, _u8, _u32, _i32, _p_u32, _p_i32)),
    ("rf_HL_decrement", _i32, (_i32, _u8, _u8, _u32, _i32, _p_u32, _p_i32)),
    ("rf_initval_ml", _i32, (_i32, _u16)),
    ("rf_readval_ml", _i32, (_i32, _p_u16)),
    ("rf_decrement_transfer", _i32, (_i32, _u8, _u16)),
    ("rf_change_ml", _i32, (_i32, _u8, _u32, _text, _u8, _u8, _text, _p_u32)),
    ("rf_list_ports", _i32, (ctypes.POINTER(PortInfo), _i32)),
    ("rf_probe_device", _i32, (_text, ctypes.POINTER(ProbeResult))),
    ("rf_find_readers", _i32, (_p_text, _i32, ctypes.POINTER(ProbeResult), _i32)),
    ("rf_open_device_ex", _i32, (_text, _i32, ctypes.POINTER(ProbeResult))),
    ("rf_init_device_ex", _i32, (_text, _i32, ctypes.POINTER(ProbeResult))),
    ("rf_probe_text", _text, (_i32,)),
    ("rf_set_trace", _i32, (TRACE_HOOK, ctypes.c_void_p, _i32)),
    ("rf_result_name", _text, (_i32,)),
    ("rf_result_text", _text, (_i32,)),
    ("rf_image_new", _image, (_i32,)),
    ("rf_image_free", None, (_image,)),
    ("rf_image_load", _i32, (_text, _text, _p_image, _message)),
    ("rf_image_decode", _i32, (_p_u8, _i32, _text, _text, _p_image, _message)),
    ("rf_image_save", _i32, (_image, _text, _text, _i32, _i32, _message)),
    ("rf_image_encode", _i32, (_image, _text, _i32, _p_u8, _i32, _message)),
    ("rf_image_geometry", _i32, (_image, _p_i32, _p_i32)),
    ("rf_image_block", _i32, (_image, _i32, _p_u8)),
    ("rf_image_set_block", _i32, (_image, _i32, _p_u8)),
    ("rf_image_key", _i32, (_image, _i32, _i32, _p_u8)),
    ("rf_image_set_key", _i32, (_image, _i32, _i32, _p_u8)),
    ("rf_image_complete", _i32, (_image,)),
    ("rf_image_gap", _i32, (_image, _i32, ctypes.c_char_p)),
    ("rf_image_card", _i32, (_image, _p_u32, _p_u16, _p_u8)),
    ("rf_image_format", _text, (_image,)),
    ("rf_access_decode", _i32, (_p_u8, _p_i32)),
    ("rf_access_encode", _i32, (_p_i32, _p_u8)),
    ("rf_access_words", _i32, (_i32, _i32, ctypes.c_char_p)),
    ("rf_access_parse", _i32, (_text, _i32, _p_i32, _message)),
    ("rf_keys_parse", _i32, (_p_u8, _i32, _text, _p_key, _i32, NOTE_HOOK, ctypes.c_void_p,
                             _message)),
    ("rf_keys_load", _i32, (_text, _p_key, _i32, NOTE_HOOK, ctypes.c_void_p, _message)),
    ("rf_card_dump", _i32, (_i32, _i32, _p_key, _i32, _i32, DUMP_HOOK, ctypes.c_void_p,
                            _p_image, _message)),
    ("rf_card_restore", _i32, (_i32, _image, _p_key, _i32, _i32, _i32, RESTORE_HOOK,
                               ctypes.c_void_p, _message)),
)


def installed_library() -> Optional[str]:
    """The path of the library this module was installed with, or None when
    the module carries no install record (a source tree or a wheel)."""
    try:
        from . import _installed  # type: ignore[attr-defined]  # written at install
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, _installed.LIBRARY))


def _open(name):
    if STDCALL:
        return ctypes.WinDLL(name)
    return ctypes.CDLL(name)


def _load_file(path, what):
    """Loads the library file `path`; `what` says where the path came from,
    for the message when there is no such file."""
    path = os.path.abspath(os.fspath(path))
    if not os.path.isfile(path):
        raise OSError("no velkar library at %s (%s)" % (path, what))
    return _open(path), path


class _LinkMap(ctypes.Structure):
    # The leading members of the dynamic linker's struct link_map.
    _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]


def _loaded_file(dll):
    """The file the loader opened for `dll`, or None where that cannot be
    asked. A library found by a search is reported by where it really is,
    so that `Library.path` always names a file."""
    try:
        if os.name == "nt":
            buf = ctypes.create_unicode_buffer(32768)
            n = ctypes.windll.kernel32.GetModuleFileNameW(
                ctypes.c_void_p(dll._handle), buf, len(buf))
            return buf.value if n else None
        dlinfo = ctypes.CDLL(None).dlinfo
    except (AttributeError, OSError):
        return None
    dlinfo.restype = ctypes.c_int
    dlinfo.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p)
    RTLD_DI_LINKMAP = 2
    entry = ctypes.POINTER(_LinkMap)()
    if dlinfo(dll._handle, RTLD_DI_LINKMAP, ctypes.byref(entry)) != 0 or not entry:
        return None
    name = entry.contents.l_name
    return os.path.abspath(os.fsdecode(name)) if name else None


def bundled_library() -> Optional[str]:
    """The path of the library a wheel carries beside this module
    (libvelkar.so.0, or velkar.dll on Windows), or None when there is no
    such file."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, LOADER_NAMES[0])
    return path if os.path.isfile(path) else None


def _search():
    """Steps 2 to 5 of the module's order: (dll, path, found_by)."""
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return _load_file(named, "named by " + ENVIRONMENT_VARIABLE) + (ENVIRONMENT_VARIABLE,)
    bundled = bundled_library()
    if bundled is not None:
        return _open(bundled), bundled, "bundled"
    installed = installed_library()
    if installed is not None:
        if not os.path.exists(installed):
            raise OSError("the velkar library this module was installed with is missing: "
                          + installed)
        return _load_file(installed, "recorded at install") + ("installed",)
    names = []
    for name in (ctypes.util.find_library("velkar"),) + LOADER_NAMES:
        if name and name not in names:
            names.append(name)
    tried = []
    for name in names:
        try:
            dll = _open(name)
        except OSError as e:
            tried.append("%s: %s" % (name, e))
            continue
        return dll, _loaded_file(dll) or name, "loader"
    raise OSError(
        "no velkar library found: name the file with library=PATH or the environment "
        "variable %s=PATH, or install the library where the system loader looks "
        "(tried %s)" % (ENVIRONMENT_VARIABLE, "; ".join(tried)))


class Library:
    """The loaded shared library with every function declared.

    `path` names the library file (a relative path is taken from the
    current directory): a file, never a name for the loader to search for.
    None means the module's order of places (VELKAR_LIBRARY, the library
    beside the module, the install record, the loader's search). `path` is
    then the file that was loaded and `found_by` how it was found:
    "argument", "VELKAR_LIBRARY", "bundled", "installed" or "loader".
    """

    path: str
    found_by: str

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None) -> None:
        if path is None:
            self._dll, self.path, self.found_by = _search()
        else:
            self._dll, self.path = _load_file(path, "passed as library")
            self.found_by = "argument"
        for name, restype, argtypes in PROTOTYPES:
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                raise OSError("%s does not export %s" % (self.path, name)) from None
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)

    if TYPE_CHECKING:
        # Every row of PROTOTYPES is an attribute (rf_read, GetSN, ...),
        # set when the library loads: ctypes functions, untyped.
        def __getattr__(self, name: str) -> Any: ...

    def __repr__(self) -> str:
        return "<velkar.Library %r (%s)>" % (self.path, self.found_by)
