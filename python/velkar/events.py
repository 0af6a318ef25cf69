"""Card events, polled as the velkar tool's `watch` polls them: the Event,
and the polling of Reader.wait_for_card, wait_for_removal and events
(watch() is in watch.py)."""

import datetime
import time
from typing import Iterator, NamedTuple, Optional, Protocol, Tuple

from ._args import _deadline
from ._native import Library
from .errors import FAIL, OK, OPEN_ERROR, OpenError, VelkarError, error_for


class _Polled(Protocol):
    """What the polling uses of a Reader (reader.py, which calls this
    module: named here rather than imported from there)."""

    @property
    def _lib(self) -> Library: ...
    @property
    def _handle(self) -> Optional[int]: ...
    @property
    def _closed(self) -> bool: ...
    @property
    def _opened_by(self) -> Optional[Tuple[str, object, int]]: ...
    def _poll_card(self) -> Tuple[int, int]: ...
    def _pause(self, seconds: float, deadline: Optional[float]) -> bool: ...
    def _reopen(self) -> Tuple[int, ...]: ...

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


def wait_for_card(reader: _Polled, timeout: Optional[float]) -> Optional[int]:
    """Reader.wait_for_card."""
    deadline = _deadline(timeout)
    while True:
        code, serial = reader._poll_card()
        if code == OK:
            return serial
        if code != FAIL:
            raise error_for(code, "rf_card", library=reader._lib)
        if not reader._pause(POLL_INTERVAL, deadline):
            return None


def wait_for_removal(reader: _Polled, timeout: Optional[float]) -> bool:
    """Reader.wait_for_removal."""
    deadline = _deadline(timeout)
    misses = 0
    while True:
        code, _ = reader._poll_card()
        if code == OK:
            misses = 0
        elif code == FAIL:
            misses += 1
            if misses >= MISSES_FOR_REMOVAL:
                return True
        else:
            raise error_for(code, "rf_card", library=reader._lib)
        if not reader._pause(POLL_INTERVAL, None if misses else deadline):
            return False


def events(reader: _Polled, timeout: Optional[float]) -> Iterator["Event"]:
    """Reader.events: refuses a closed Reader and a bad timeout at once,
    before the first poll."""
    if reader._closed:
        raise OpenError(OPEN_ERROR, "rf_card", "rf_card: the reader is closed", reader._lib)
    _deadline(timeout)
    return _events(reader, timeout)


def _events(reader, timeout):
    present = None  # the serial of the card in the field
    misses = 0
    connected = reader._handle is not None
    reopened = False  # opened again, but not yet answering
    retry = FIRST_RETRY
    # The quiet time runs while the iteration waits, not while the
    # caller handles an event: it starts when the caller asks again.
    quiet_since = time.monotonic()
    while not reader._closed:
        until = None if timeout is None else quiet_since + timeout
        try:
            if not connected:
                if not reader._pause(retry, until) or reader._closed:
                    return
                if reader._reopen()[0] < 0:
                    retry = min(retry * 2, LONGEST_RETRY)
                    continue
                connected = reopened = True
            code, serial = reader._poll_card()
        except OpenError:
            if reader._closed:  # closed by another thread meanwhile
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
                              error_for(code, "rf_card", library=reader._lib), wall))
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
            if reader._opened_by is None:  # a bare handle: nothing to reopen
                return
        elif not reader._pause(POLL_INTERVAL, until):
            return
