"""What a probe found: its outcomes, their words, and ProbeResult (for
probe() and find_readers(), and for an open that failed)."""

from typing import Dict, NamedTuple, Optional

from . import _native
from ._native import Library
from .library import load_library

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


# The library's words for each outcome (rf_probe_text), as the results of
# a library gave them: static texts, the same for every result.
_outcome_words: Dict[int, str] = {}


def _words(code, lib):
    """rf_probe_text of outcome `code` from `lib` (a Library, or None for
    the module's own), remembered; None where no library loads."""
    if code not in _outcome_words:
        try:
            text = load_library(lib).rf_probe_text(code)
        except OSError:
            return None
        _outcome_words[code] = text.decode("utf-8", "replace")
    return _outcome_words[code]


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
    def _from(cls, result: _native.ProbeResult, lib: Library) -> "ProbeResult":
        code = result.outcome
        _words(code, lib)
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
        """The outcome in the library's words (rf_probe_text): "no such
        device", "a reader answered at 19200 baud", ...; the outcome's name
        where no library loads."""
        words = _words(self.code, None) or self.outcome
        if self.found:
            words += " at %d baud" % (self.baud or 0)  # a reader answered at a rate
        return words

    def __str__(self) -> str:
        line = "%s: %s" % (self.device, self.reason)
        return line + ": " + self.detail if self.detail else line
