"""The result codes and the exception raised for each."""

import os
from typing import Optional

from .library import _LibraryArg, load_library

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



def _check(code, function, library=None):
    if code != OK:
        raise error_for(code, function, library=library)
