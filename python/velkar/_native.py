"""Loading the velkar shared library and declaring its functions.

Every exported function is one row below: its name, result type and
argument types. Nothing is looked up on the network, in the environment or
on the loader's search path: the library is the file named by the caller,
or the one this module was installed with.
"""

import ctypes
import os

_u8 = ctypes.c_ubyte
_u16 = ctypes.c_ushort
_u32 = ctypes.c_uint
_i32 = ctypes.c_int
_p_u8 = ctypes.POINTER(ctypes.c_ubyte)
_p_u16 = ctypes.POINTER(ctypes.c_ushort)
_p_u32 = ctypes.POINTER(ctypes.c_uint)
_p_i32 = ctypes.POINTER(ctypes.c_int)
_text = ctypes.c_char_p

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
)


def installed_library():
    """The path of the library this module was installed with, or None when
    the module runs from a source tree."""
    try:
        from . import _installed
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, _installed.LIBRARY))


class Library:
    """The loaded shared library with every function declared.

    `path` names the library file (a relative path is taken from the
    current directory); None means the one this module was installed
    with. Either way it is a file, never a name for the system loader to
    search for: which library runs is not left to the environment.
    """

    def __init__(self, path=None):
        if path is None:
            path = installed_library()
            if path is None:
                raise OSError(
                    "this velkar module was not installed with a library; "
                    "name the library file: load_library(PATH) or library=PATH")
            if not os.path.exists(path):
                raise OSError(
                    "the velkar library this module was installed with is missing: "
                    + path)
        path = os.path.abspath(os.fspath(path))
        if not os.path.isfile(path):
            raise OSError("no velkar library at " + path)
        # 32-bit Windows builds use the Windows API calling convention.
        if os.name == "nt" and ctypes.sizeof(ctypes.c_void_p) == 4:
            self._dll = ctypes.WinDLL(path)
        else:
            self._dll = ctypes.CDLL(path)
        self.path = path
        for name, restype, argtypes in PROTOTYPES:
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                raise OSError("%s does not export %s" % (path, name)) from None
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)

    def __repr__(self):
        return "<velkar.Library %r>" % self.path
