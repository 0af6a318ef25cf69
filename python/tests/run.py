#!/usr/bin/env python3
"""Runs the binding's tests.

    run.py [--library PATH] [--sim PATH] [--expect-under DIR]
           [--expect-module-under DIR] [--expect-found-by HOW]
           [--expect-library FILE] [unittest args]

Without --library the module finds its library in its usual order
(VELKAR_LIBRARY, the install record, the loader's search); with
--expect-under the tests also check that the installed library lies below
DIR. The other --expect options check, before any test runs, that the
module was imported from below DIR, that its library was found by HOW
("VELKAR_LIBRARY", "installed", "loader", "argument") and that it is FILE.
Without --sim the tests that need a simulator are skipped (and reported);
with it, only a missing umockdev or pyserial may skip a test.
Test names among the unittest args run those tests only.
"""

import argparse
import glob
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# Every test_*.py beside this file (CMake makes one test of each).
MODULES = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(HERE, "test_*.py")))

# Skips that a simulator does not prevent: tools the listing's sandbox
# needs, which the check steps install (Debian's umockdev, python3-serial).
TOOL_SKIPS = ("umockdev-run not found", "pyserial is not installed")


def under(path, directory):
    return os.path.realpath(path).startswith(os.path.realpath(directory) + os.sep)


def check_expectations(args, velkar):
    """The problems with where the module and its library came from."""
    problems = []
    if args.expect_module_under and not under(velkar.__file__, args.expect_module_under):
        problems.append("the module is not under %s" % args.expect_module_under)
    if args.expect_found_by or args.expect_library:
        lib = velkar.load_library(args.library)
        print("velkar library: %s (found by %s)" % (lib.path, lib.found_by))
        if args.expect_found_by and lib.found_by != args.expect_found_by:
            problems.append("the library was found by %s, not %s"
                            % (lib.found_by, args.expect_found_by))
        if args.expect_library and \
                os.path.realpath(lib.path) != os.path.realpath(args.expect_library):
            problems.append("the library loaded is not %s" % args.expect_library)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library")
    parser.add_argument("--sim")
    parser.add_argument("--expect-under")
    parser.add_argument("--expect-module-under")
    parser.add_argument("--expect-found-by")
    parser.add_argument("--expect-library")
    args, rest = parser.parse_known_args()
    import velkar
    print("velkar module: %s" % os.path.dirname(velkar.__file__))
    problems = check_expectations(args, velkar)
    if problems:
        for problem in problems:
            print("run.py: " + problem)
        return 1
    for name in MODULES:
        module = __import__(name)
        module.LIBRARY = args.library
        module.SIM = args.sim
    sys.modules["test_velkar"].EXPECT_UNDER = args.expect_under
    # Names given on the command line replace the whole list.
    named = [a for i, a in enumerate(rest)
             if not a.startswith("-") and (i == 0 or rest[i - 1] not in ("-k",))]
    argv = [sys.argv[0]] + rest + ([] if named else MODULES)
    program = unittest.main(module=None, argv=argv, exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        return 1
    skipped = [reason for _, reason in result.skipped if not reason.startswith(TOOL_SKIPS)]
    if args.sim and skipped:
        print("run.py: tests were skipped although a simulator was given")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
