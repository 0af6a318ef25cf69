#!/usr/bin/env python3
"""Runs the binding's tests.

    run.py [--library PATH] [--sim PATH] [--expect-under DIR] [unittest args]

Without --library the module loads the library it was installed with; with
--expect-under the tests also check that this library lies below DIR.
Without --sim the tests that need a simulator are skipped (and reported).
"""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library")
    parser.add_argument("--sim")
    parser.add_argument("--expect-under")
    args, rest = parser.parse_known_args()
    import test_velkar
    import velkar
    print("velkar module: %s" % os.path.dirname(velkar.__file__))
    test_velkar.LIBRARY = args.library
    test_velkar.SIM = args.sim
    test_velkar.EXPECT_UNDER = args.expect_under
    program = unittest.main(module=test_velkar, argv=[sys.argv[0]] + rest, exit=False,
                            verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if args.sim and result.skipped:
        print("run.py: tests were skipped although a simulator was given")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
