#!/usr/bin/env python3
"""Prints where below an install prefix the velkar module belongs, for the
Python running this script.

    install_dir.py PREFIX            the directory on this Python's path
                                     below PREFIX, or exit 1 if none is
    install_dir.py --layout PREFIX   this Python's own layout below PREFIX

The directory is printed relative to PREFIX. On this Python's path a
site-packages or dist-packages directory below PREFIX is looked for, the
one nearest PREFIX winning (under /usr, Debian's Python gives
lib/python3/dist-packages rather than /usr/local's directory, which lies
below /usr too; under /usr/local lib/python3.X/dist-packages). --layout
gives the purelib directory of the standard scheme for PREFIX
(lib/python3.X/site-packages), for a prefix no Python looks in, where the
module is reached through PYTHONPATH.

The CMake install asks this of several interpreters at configure time.
Debian's default scheme (posix_local) is not used for --layout: it adds
local/ to every prefix.
"""

import os
import sys
import sysconfig


def on_path(prefix, path):
    """The site-packages or dist-packages directory of `path` below
    `prefix` with the fewest levels, relative to `prefix`; None if there
    is none. Directories need not exist yet."""
    prefix = os.path.realpath(prefix)
    best = None
    for entry in path:
        if not entry or not os.path.isabs(entry):
            continue
        real = os.path.realpath(entry)
        if os.path.basename(real) not in ("site-packages", "dist-packages"):
            continue
        if not real.startswith(prefix.rstrip(os.sep) + os.sep):
            continue
        relative = os.path.relpath(real, prefix)
        if best is None or relative.count(os.sep) < best.count(os.sep):
            best = relative
    return best


def layout(prefix):
    """The standard scheme's purelib directory for `prefix`, relative."""
    scheme = "nt" if os.name == "nt" else "posix_prefix"
    where = sysconfig.get_path("purelib", scheme, vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(where, prefix)


def main(argv):
    if len(argv) == 3 and argv[1] == "--layout":
        print(layout(argv[2]))
        return 0
    if len(argv) == 2 and not argv[1].startswith("-"):
        found = on_path(argv[1], sys.path)
        if found is None:
            return 1
        print(found)
        return 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
