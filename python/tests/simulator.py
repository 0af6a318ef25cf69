#!/usr/bin/env python3
"""Runs velkar-sim for a test: starts it, reads the device path from its
first line, and stops it by its own process id.

As a program it runs one command against a fresh simulator:

    simulator.py --sim PATH [--sim-arg ARG]... [--card-block N=HEX]...
                 [--expect REGEX] -- CMD ARG...

Every "{device}" in the command is replaced by the simulator's device path.
With --card-block the simulator's card is a fresh 1 KiB card image with
those blocks filled in.
The exit status is the command's; with --expect, the command's standard
output must also match REGEX (a search, multi-line).
"""

import argparse
import os
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import time

START_TIMEOUT = 30.0  # generous: a loaded 2-core machine


class Simulator:
    """A running velkar-sim; use as a context manager."""

    def __init__(self, program, *args):
        self.program = program
        self.args = list(args)
        self.process = None
        self.device = None

    def start(self):
        self.process = subprocess.Popen(
            [self.program, *self.args], stdout=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        line = self._first_line()
        if not line:
            self.stop()
            raise RuntimeError("%s printed no device path" % self.program)
        self.device = line
        return self

    def _first_line(self):
        out = self.process.stdout
        deadline = time.monotonic() + START_TIMEOUT
        got = b""
        with selectors.DefaultSelector() as sel:
            sel.register(out, selectors.EVENT_READ)
            while not got.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    return None
                chunk = os.read(out.fileno(), 1)
                if not chunk:
                    return None
                got += chunk
        return got.decode().strip()

    def signal(self, number):
        """Sends signal `number` to the simulator."""
        self.process.send_signal(number)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def card_image(blocks):
    """A 1 KiB card image as a fresh card holds it (serial 78 56 34 12 and
    its check byte in block 0, transport keys and access bytes in every
    trailer), with `blocks` ({number: 16 bytes}) written over it."""
    image = bytearray(1024)
    image[0:5] = bytes([0x78, 0x56, 0x34, 0x12, 0x78 ^ 0x56 ^ 0x34 ^ 0x12])
    for sector in range(16):
        trailer = (sector * 4 + 3) * 16
        image[trailer:trailer + 16] = b"\xff" * 6 + bytes([0xFF, 0x07, 0x80, 0x69]) + b"\xff" * 6
    for number, data in blocks.items():
        if len(data) != 16 or number % 4 == 3 or number == 0:
            raise ValueError("block %d: 16 bytes of a data block" % number)
        image[number * 16:number * 16 + 16] = data
    return bytes(image)


def parse_block(text):
    number, _, data = text.partition("=")
    return int(number, 0), bytes.fromhex(data)


def main():
    parser = argparse.ArgumentParser(description="Run a command against velkar-sim.")
    parser.add_argument("--sim", required=True, help="the velkar-sim program")
    parser.add_argument("--sim-arg", action="append", default=[],
                        help="an argument for velkar-sim (repeatable)")
    parser.add_argument("--card-block", action="append", default=[], type=parse_block,
                        help="N=HEX: block N of the card holds these 16 bytes")
    parser.add_argument("--expect", help="a regular expression the output must match")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    with tempfile.TemporaryDirectory() as scratch:
        sim_args = list(args.sim_arg)
        if args.card_block:
            path = os.path.join(scratch, "card.bin")
            with open(path, "wb") as f:
                f.write(card_image(dict(args.card_block)))
            sim_args += ["--card", path]
        with Simulator(args.sim, *sim_args) as sim:
            command = [part.replace("{device}", sim.device) for part in command]
            done = subprocess.run(command, stdout=subprocess.PIPE, timeout=120)
    out = done.stdout.decode(errors="replace")
    sys.stdout.write(out)
    if done.returncode != 0:
        print("simulator.py: %s exited with status %d" % (command[0], done.returncode),
              file=sys.stderr)
        return done.returncode
    if args.expect and not re.search(args.expect, out, re.MULTILINE):
        print("simulator.py: output does not match %r" % args.expect, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
