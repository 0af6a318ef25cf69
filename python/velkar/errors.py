"""The result codes and the exception raised for each."""

import os
from typing import TYPE_CHECKING, Any, List, Optional

from .library import _LibraryArg, load_library

if TYPE_CHECKING:
    from .probe import ProbeResult

# Result codes.
OK = 0
FAIL = 1
WRITE_ERROR = 2
READ_ERROR = -128
OPEN_ERROR = -130
NO_RESPONSE = -132
PARAM_ERROR = -135
# The card library's own results.
IMAGE_BAD = -140
IMAGE_FILE = -141
IMAGE_GAPS = -142
CARD_STOPPED = -143

RESULT_NAMES = {
    OK: "RF_OK",
    FAIL: "RF_FAIL",
    WRITE_ERROR: "RF_WRITE_ERROR",
    READ_ERROR: "RF_READ_ERROR",
    OPEN_ERROR: "RF_OPEN_ERROR",
    NO_RESPONSE: "RF_NO_RESPONSE",
    PARAM_ERROR: "RF_PARAM_ERROR",
    IMAGE_BAD: "RF_IMAGE_BAD",
    IMAGE_FILE: "RF_IMAGE_FILE",
    IMAGE_GAPS: "RF_IMAGE_GAPS",
    CARD_STOPPED: "RF_CARD_STOPPED",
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

    An error of Reader.dump carries in `image` what was read before it
    stopped (None when the card was never taken up); one of
    Reader.restore of an image carries in `events` what the restore did.
    Both are None on other errors.
    """

    # A CardImage and RestoreEvents (card.py), typed loosely here: the
    # card module raises these errors, and this one does not import it.
    image: Any = None
    events: Optional[List[Any]] = None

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
        # The module's table where no library loads, or where the library
        # loaded is older than a code the module knows.
        named = _library_text(self._library, "rf_result_name", self.code)
        if named in (None, "RF_UNKNOWN") and self.code in RESULT_NAMES:
            return RESULT_NAMES[self.code]
        return named or "result %d" % self.code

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
    string, `probe` is the ProbeResult that says why, as the failed attempt
    itself found it (the library's rf_open_device_ex and rf_init_device_ex:
    nothing is opened or probed again to find out); its line ends the
    message, e.g. "/dev/ttyUSB0: permission denied: ...". Its `baud` is
    None. For "auto" its detail says what the search found (no reader on
    the ports it probed, or several readers, each with its rate). `probe`
    is None for a port index and for a closed Reader.

    `readers` is always None: it held a second search's findings, and no
    second search is made now; the first one's are in `probe.detail`."""

    probe: "Optional[ProbeResult]" = None
    readers: None = None


class ImageError(VelkarError):
    """RF_IMAGE_BAD: a malformed image or key file (the message names the
    file and the line or field, never a key), an unknown format name, or
    an image that must not go to a card."""


class ImageFileError(VelkarError):
    """RF_IMAGE_FILE: a file that cannot be read or written, or one that
    exists where saving was not told to replace it."""


class ImageGapsError(VelkarError):
    """RF_IMAGE_GAPS: the format cannot mark unknown bytes and the image
    has some (the message lists them); save or encode with a fill byte."""


class CardStopped(VelkarError):
    """RF_CARD_STOPPED: a dump or restore stopped because its progress
    callback asked to (or raised). `image` holds what a dump had read."""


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
    IMAGE_BAD: ImageError,
    IMAGE_FILE: ImageFileError,
    IMAGE_GAPS: ImageGapsError,
    CARD_STOPPED: CardStopped,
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
