#!/usr/bin/env python3
"""Take up a card, authenticate its sector and read one block, in Python.

    read_block.py DEVICE [BLOCK [KEY]] [--library PATH]

KEY is key A as 12 hex digits (default FFFFFFFFFFFF, a fresh card's).
"""

import argparse
import sys

import velkar


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("device")
    parser.add_argument("block", nargs="?", type=int, default=4)
    parser.add_argument("key", nargs="?", default="FFFFFFFFFFFF")
    parser.add_argument("--library", help="the velkar library to load "
                        "(default: the one the module was installed with)")
    args = parser.parse_args()
    sector = args.block // 4
    try:
        with velkar.Reader.init(args.device, 19200, library=args.library) as reader:
            serial = reader.card(velkar.REQUEST_ALL)
            reader.load_key_hex(velkar.KEY_A, sector, args.key)
            reader.authentication(velkar.KEY_A, sector)
            data = reader.read(args.block)
    except (velkar.VelkarError, ValueError) as e:
        print("read_block.py: %s" % e, file=sys.stderr)
        return 1
    print("card %08X block %u: %s" % (serial, args.block, data.hex(" ").upper()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
