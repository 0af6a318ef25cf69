"""velkar.list_ports() in a umockdev sandbox of USB serial adapters and
built-in ports (the fixtures of tests/usb/), beside pyserial's comports()
of the same sandbox.

Run by run.py, which sets LIBRARY as for test_velkar.
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

import velkar

LIBRARY = None
SIM = None

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "usb", "fixtures")


@unittest.skipIf(shutil.which("umockdev-run") is None,
                 "umockdev-run not found (Debian package umockdev)")
class ListPortsTest(unittest.TestCase):
    """velkar.list_ports() in a sandbox of USB serial adapters and built-in
    ports, against pyserial's comports() of the same sandbox."""

    @classmethod
    def setUpClass(cls):
        fixtures = sorted(glob.glob(os.path.join(FIXTURES, "*.umockdev")))
        if not fixtures:
            raise unittest.SkipTest("no umockdev fixtures in " + FIXTURES)
        library = velkar.load_library(LIBRARY).path
        # Debian's Python, where pyserial (python3-serial) is installed.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        command = ["umockdev-run"]
        for f in fixtures:
            command += ["-d", f]
        child = [python, os.path.join(HERE, "list_ports_child.py"), library]
        env = dict(os.environ)
        preload = env.pop("LD_PRELOAD", "")
        if preload:
            # A sanitizer's runtime preloaded for an instrumented library
            # (the sanitizer step): umockdev-run itself does not come up
            # under it, so only the child gets it, ahead of umockdev's own.
            child = ["sh", "-c", 'LD_PRELOAD="$0${LD_PRELOAD:+:$LD_PRELOAD}" exec "$@"',
                     preload] + child
        command += ["--"] + child
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60, env=env)
        if done.returncode != 0:
            raise AssertionError("list_ports_child.py: exit %d\n%s"
                                 % (done.returncode, done.stderr))
        cls.listing = json.loads(done.stdout)

    def test_usb_adapters_with_their_identity(self):
        ports = {p["device"]: p for p in self.listing["velkar"]}
        pair = [p for p in ports.values() if (p["vid"], p["pid"]) == (0x0403, 0x6001)
                and p["serial_number"] in ("AB0001", "AB0002")]
        # Two identical adapters told apart by their serial numbers alone.
        self.assertEqual(sorted(p["serial_number"] for p in pair), ["AB0001", "AB0002"])
        for p in pair:
            self.assertEqual(p["kind"], velkar.PORT_USB)
            self.assertEqual(p["hwid"], "USB VID:PID=0403:6001 SER=%s LOCATION=%s"
                             % (p["serial_number"], p["location"]))
            self.assertEqual(p["name"], os.path.basename(p["device"]))
        for p in ports.values():
            with self.subTest(p["device"]):
                # The IDs are there exactly for a USB port; a built-in port
                # has none, as pyserial gives it.
                usb = p["kind"] == velkar.PORT_USB
                self.assertEqual(p["vid"] is not None, usb)
                self.assertEqual(p["pid"] is not None, usb)
                if not usb:
                    self.assertIsNone(p["serial_number"])
        self.assertIn(velkar.PORT_BUILTIN, [p["kind"] for p in ports.values()])
        # Sorted by name, and a name's number as a number (ttyUSB4, ttyUSB10).
        def by_name(device):
            stem = device.rstrip("0123456789")
            return stem, int(device[len(stem):] or 0)
        devices = [p["device"] for p in self.listing["velkar"]]
        self.assertEqual(devices, sorted(devices, key=by_name))
        # A PortInfo unpacks as pyserial's does: device, description, hwid.
        self.assertEqual(self.listing["unpacked"],
                         [[p["device"], p["description"], p["hwid"]]
                          for p in self.listing["velkar"]])

    def test_the_fields_are_pyserials_for_every_usb_port(self):
        if self.listing["pyserial"] is None:
            self.skipTest("pyserial is not installed (Debian package python3-serial)")
        theirs = {p["device"]: p for p in self.listing["pyserial"]}
        ours = [p for p in self.listing["velkar"] if p["kind"] == velkar.PORT_USB]
        self.assertGreaterEqual(len(ours), 5)
        for p in ours:
            for field in ("device", "name", "vid", "pid", "serial_number", "manufacturer",
                          "product", "location"):
                with self.subTest(device=p["device"], field=field):
                    self.assertEqual(p[field], theirs[p["device"]][field])
