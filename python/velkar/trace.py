"""The frame trace: every frame a Reader sends and takes, to a callable."""

import ctypes
import sys
import threading
import traceback
from typing import Callable, Dict, Optional, Tuple

from . import _native
from ._native import Library
from .errors import OK, PARAM_ERROR, error_for
from .library import _LibraryArg, load_library

# set_trace's callback(direction, handle, data, time_ns).
TraceCallback = Callable[[int, int, bytes, int], object]

# The directions of the trace (a frame sent or received, a note of a
# decision the library took), and rf_set_trace's flags: key bytes shown,
# notes given.
TRACE_SENT = 1
TRACE_RECEIVED = 2
TRACE_NOTE = 3
TRACE_KEYS = 1
TRACE_NOTES = 4

# The installed trace of each library: (the ctypes hook, the callable).
# The hook object must live as long as the library may call it.
_traces: Dict[int, Tuple[Library, object, Optional[TraceCallback]]] = {}
_traces_lock = threading.Lock()


_in_hook = threading.local()


def _trace_hook(callback):
    def hook(context, direction, handle, data, length, time_ns):
        _in_hook.active = True
        try:
            callback(direction, handle, ctypes.string_at(data, length), time_ns)
        except Exception:  # never into the library, which has no way to take it
            print("velkar: the trace callback raised; the trace stays on:", file=sys.stderr)
            traceback.print_exc()
        finally:
            _in_hook.active = False
    return _native.TRACE_HOOK(hook)


def set_trace(callback: Optional[TraceCallback], keys: bool = False,
              library: _LibraryArg = None, notes: bool = False) -> None:
    """Install `callback` as the trace of every Reader of the library
    (rf_set_trace), replacing the one before; None removes it.

    The callback is called as callback(direction, handle, data, time_ns)
    for every request frame written (direction TRACE_SENT) and every
    response read (TRACE_RECEIVED, with every byte taken, noise before the
    frame included), in the thread that runs the command: `handle` is the
    Reader's handle, `data` the bytes, `time_ns` a monotonic clock in
    nanoseconds whose zero is arbitrary. Key bytes show as 0x00 unless
    `keys` is true.

    With `notes`, the callback is also called with direction TRACE_NOTE
    for each decision the library takes on a connection ("rate found at
    19200", a network server's answers, a purge confirmed): `data` is then
    a short ASCII text (data.decode("ascii")), never key bytes, and
    `handle` the connection's, as its frames show it (in a start that
    fails, the number of the port it opened and closed again; -1 for a
    network open that ended before it had one). Without `notes` no
    TRACE_NOTE comes, as before. When set_trace returns, the previous
    callback is not running and is not called again. An exception in the callback is
    printed to stderr and the trace stays on; the command goes on as if
    there were no trace. The callback must not call set_trace (ParamError).
    Without a trace, the environment variable VELKAR_TRACE (read by the
    library) can still turn one on."""
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable or None, not %s" % type(callback).__name__)
    lib = load_library(library)
    if getattr(_in_hook, "active", False):
        # Refused before the lock, which a set_trace in another thread may
        # hold while it waits for this very callback to return.
        raise error_for(PARAM_ERROR, "rf_set_trace", "rf_set_trace: called from inside the "
                        "trace callback", library=lib)
    with _traces_lock:
        hook = _native.TRACE_HOOK() if callback is None else _trace_hook(callback)
        code = lib.rf_set_trace(hook, None, (TRACE_KEYS if keys else 0)
                                | (TRACE_NOTES if notes else 0))
        if code != OK:
            raise error_for(code, "rf_set_trace", library=lib)
        # The previous hook is no longer called: it may go now.
        if callback is None:
            _traces.pop(id(lib), None)
        else:
            _traces[id(lib)] = (lib, hook, callback)
