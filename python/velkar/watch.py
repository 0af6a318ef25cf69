"""watch(): the card events of a reader opened for them, and closed when
they end."""

from typing import Iterator, Optional

from ._args import _deadline
from .events import Event
from .library import _LibraryArg
from .ports import _DeviceArg
from .reader import Reader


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
