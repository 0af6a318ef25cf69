"""Finding and loading the library.

load_library gives the Library of every other call: one passed in, one
loaded from a path, or the module's own, found once in the order the
package's docstring gives and then shared.
"""

import os
import threading
from typing import Union

from ._native import Library

# What `library=` takes: a path to the library file, or a Library; None
# for the module's order of places.
_LibraryArg = Union[str, "os.PathLike[str]", Library, None]

_default = None
_default_lock = threading.Lock()


def load_library(library: _LibraryArg = None) -> Library:
    """The Library for `library`: a Library is returned as it is, a path is
    loaded, and None gives the library found in the module's order
    (VELKAR_LIBRARY, the install record, the loader's search), found and
    loaded once and then shared."""
    global _default
    if isinstance(library, Library):
        return library
    if library is not None:
        return Library(library)
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default

