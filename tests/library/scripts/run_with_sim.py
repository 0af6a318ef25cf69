#!/usr/bin/env python3
"""Runs a check program against velkar-sim on a pseudo-terminal.

    run_with_sim.py --sim VELKAR_SIM --card-eml FILE -- PROGRAM ARGS...

The simulator holds the card of the .eml file (one block a line, in hex),
and PROGRAM is run with its terminal's path as the last argument. The exit
status is PROGRAM's; the simulator is stopped either way.
"""
import argparse
import os
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--card-eml", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    with open(args.card_eml) as f:
        card = b"".join(bytes.fromhex(line.strip()) for line in f
                        if line.strip() and not line.startswith("#"))
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "card.bin")
        with open(raw, "wb") as f:
            f.write(card)
        sim = subprocess.Popen([args.sim, "--card", raw], stdout=subprocess.PIPE, text=True)
        try:
            device = sim.stdout.readline().strip()
            if not device:
                print("the simulator printed no terminal", file=sys.stderr)
                return 1
            return subprocess.call(command + [device], timeout=600)
        finally:
            sim.terminate()
            sim.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
