#!/usr/bin/env python3
"""Runs velkar-sim for a test: starts it, reads the device path from its
first line, and stops it by its own process id.

As a program it runs one command against a fresh simulator:

    simulator.py --sim PATH [--sim-arg ARG]... [--expect REGEX] -- CMD ARG...

Every "{device}" in the command is replaced by the simulator's device path.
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


def main():
    parser = argparse.ArgumentParser(description="Run a command against velkar-sim.")
    parser.add_argument("--sim", required=True, help="the velkar-sim program")
    parser.add_argument("--sim-arg", action="append", default=[],
                        help="an argument for velkar-sim (repeatable)")
    parser.add_argument("--expect", help="a regular expression the output must match")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    with Simulator(args.sim, *args.sim_arg) as sim:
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
