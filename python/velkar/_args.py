"""Checks and conversions of the arguments before any library call.

The library takes C ints of fixed widths and buffers of fixed sizes and
never refuses a value it cannot use, so each argument is checked here and
a bad one refused with TypeError or ValueError naming it.
"""

import ctypes
import os
import time

def _int(value, low, high, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be in %d..%d, not %d" % (what, low, high, value))
    return value


def _u8(value, what):
    return _int(value, 0, 0xFF, what)


def _u16(value, what):
    return _int(value, 0, 0xFFFF, what)


def _u32(value, what):
    return _int(value, 0, 0xFFFFFFFF, what)


def _i32(value, what):
    return _int(value, -0x80000000, 0x7FFFFFFF, what)


def _buffer(data, size, what):
    """Exactly `size` bytes from a bytes-like object, as a C array."""
    try:
        raw = bytes(memoryview(data))
    except TypeError:
        raise TypeError("%s must be bytes-like, not %s"
                        % (what, type(data).__name__)) from None
    if len(raw) != size:
        raise ValueError("%s must be %d bytes, not %d" % (what, size, len(raw)))
    return (ctypes.c_ubyte * size).from_buffer_copy(raw)


_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def _hex(text, chars, what):
    """Exactly `chars` hex digits, as str or bytes, and nothing else. The
    library reads exactly that many characters and converts any of them by
    a fixed rule, never refusing one, so both the width and every character
    are checked here."""
    if isinstance(text, str):
        chars_given = text
    else:
        try:
            chars_given = bytes(memoryview(text)).decode("latin-1")
        except TypeError:
            raise TypeError("%s must be str or bytes, not %s"
                            % (what, type(text).__name__)) from None
    if len(chars_given) != chars:
        raise ValueError("%s must be %d hex digits, not %d characters"
                         % (what, chars, len(chars_given)))
    for index, c in enumerate(chars_given):
        if c not in _HEX_DIGITS:
            raise ValueError("%s: %r at index %d is not a hex digit (%d hex digits, "
                             "nothing between them)" % (what, c, index, chars))
    return chars_given.encode("ascii")


_DISPLAY_POSITIONS = 5


def _display_text(message, raw_chars):
    """The bytes of `message` once they are known to show as typed. The
    display has five positions; a '.' lights the dot of the digit before it
    and takes no position of its own. The library sends whatever it is
    given, and the reader drops what does not fit or shows a stray dot as
    another sign, so such text is refused here, as the velkar tool's
    display command refuses it."""
    if isinstance(message, str):
        try:
            raw = message.encode("latin-1")
        except UnicodeEncodeError as e:
            raise ValueError("message: %r at index %d is not one byte"
                             % (message[e.start], e.start)) from None
    else:
        raw = bytes(memoryview(message))
    positions = 0
    for index, c in enumerate(raw):
        at = "message: index %d" % index
        if c == 0x2E:  # '.'
            if index == 0:
                raise ValueError(at + ": a '.' needs a digit before it to mark")
            before = raw[index - 1]
            if before == 0x2E:
                raise ValueError(at + ": dots in a row; one dot marks the digit before it")
            if not 0x30 <= before <= 0x39:
                raise ValueError(at + ": a '.' after %r is not shown; only a digit "
                                 "carries a dot" % chr(before))
            continue
        plain = 0x30 <= c <= 0x39 or c in (0x20, 0x2D)
        if not plain and not raw_chars:
            raise ValueError(at + ": %r is not a digit, space or '-'; pass raw_chars=True "
                             "to send it as its character code" % chr(c))
        positions += 1
    if positions > _DISPLAY_POSITIONS:
        raise ValueError("message: %d positions, but the display has five (a '.' shares "
                         "its digit's position); the rest would be dropped" % positions)
    return raw


def _deadline(timeout):
    """The time.monotonic() at which a wait of `timeout` seconds ends, or
    None for no end."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout must be a number of seconds or None, not %s"
                        % type(timeout).__name__)
    if not timeout >= 0:
        raise ValueError("timeout must be 0 or more seconds, not %r" % timeout)
    return time.monotonic() + timeout


def _device_name(device, what="device"):
    """A device named by str, bytes or a path, as the library takes it."""
    name = os.fsencode(device)
    if not name or b"\0" in name:
        raise ValueError("%s must be a non-empty name without NUL" % what)
    return name


