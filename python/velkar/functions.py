"""The library's functions that need no reader: the names and words of
result codes, the library's version and the key computed from a number."""

import ctypes

from ._args import _i32, _int
from .errors import _check
from .library import _LibraryArg, load_library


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

