"""The binding's error classes, a closed Reader, and the default line rate.

Run by run.py, which sets LIBRARY and SIM as for test_velkar.
"""

import glob
import inspect
import os
import re
import unittest

import test_velkar
import velkar
from simulator import Simulator

LIBRARY = None
SIM = None

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# Each result code, the class raised for it, and the code's name.
CLASSES = [
    (velkar.FAIL, velkar.CommandFailed, "RF_FAIL"),
    (velkar.READ_ERROR, velkar.ReadError, "RF_READ_ERROR"),
    (velkar.WRITE_ERROR, velkar.WriteError, "RF_WRITE_ERROR"),
    (velkar.OPEN_ERROR, velkar.OpenError, "RF_OPEN_ERROR"),
    (velkar.NO_RESPONSE, velkar.NoResponse, "RF_NO_RESPONSE"),
    (velkar.PARAM_ERROR, velkar.ParamError, "RF_PARAM_ERROR"),
]

# Functions that take no handle: a closed Reader has nothing to refuse.
NO_HANDLE = {"rf_init", "rf_open", "rf_init_device", "rf_open_device", "rf_exit",
             "rf_lib_ver", "rf_CalPWD", "rf_list_ports", "rf_probe_device", "rf_find_readers",
             "rf_set_trace", "rf_result_name", "rf_result_text", "rf_open_device_ex",
             "rf_init_device_ex", "rf_probe_text"}
# The card library's functions on images, access bits and key files.
NO_HANDLE |= {n for n, _, _ in velkar._native.PROTOTYPES
              if n.startswith(("rf_image_", "rf_access_", "rf_keys_"))}

KEY = b"\xff" * 6
DATA = bytes(16)
TEXT = "00" * 16
# A call of every Reader method that talks to the reader, with arguments it
# accepts.
CALLS = [
    ("config", (0xC6, 0x0E)), ("get_status", ()), ("beep", (10,)), ("beep1", (10,)),
    ("dispmsg", ("1.5",)), ("get_sn", ()),
    ("card", ()), ("request", ()), ("anticoll", ()), ("select", (1,)), ("halt", ()),
    ("load_key", (0, 1, KEY)), ("load_key_hex", (0, 1, "FF" * 6)),
    ("authentication", (0, 1)), ("authentication_2", (0, 1, 4)),
    ("changeb3", (1, KEY, (0, 0, 0, 1), KEY)),
    ("read", (4,)), ("read_hex", (4,)), ("write", (4, DATA)), ("write_hex", (4, TEXT)),
    ("check_write", (1, 1, 4, DATA)), ("check_writehex", (1, 1, 4, TEXT)),
    ("initval", (5, 1)), ("increment", (5, 1)), ("decrement", (5, 1)), ("readval", (5,)),
    ("restore", (5,)), ("transfer", (5,)),
    ("hl_authentication", (1, 1, 0, 1)), ("hl_read", (1, 4, 1)), ("hl_readhex", (1, 4, 1)),
    ("hl_write", (1, 4, 1, DATA)), ("hl_writehex", (1, 4, 1, TEXT)),
    ("hl_initval", (1, 5, 1, 7)), ("hl_increment", (1, 5, 1, 7)),
    ("hl_decrement", (1, 5, 1, 7)),
    ("initval_ml", (5,)), ("readval_ml", ()), ("decrement_transfer", (0, 5)),
    ("change_ml", (1, 1, "FF" * 6, 10, 0, "FF" * 6)),
    ("dump", ([KEY],)), ("restore", (None,)),  # restore's image: made per test
]


class ErrorClassTest(unittest.TestCase):
    def test_each_result_code_raises_its_own_class(self):
        for code, cls, name in CLASSES:
            with self.subTest(name):
                error = velkar.error_for(code, "rf_read", library=LIBRARY)
                self.assertIs(type(error), cls)
                self.assertIsInstance(error, velkar.VelkarError)
                self.assertEqual((error.code, error.function, error.name),
                                 (code, "rf_read", name))
                # The name and text are the library's, and its name is the
                # module's constant's.
                lib = velkar.load_library(LIBRARY)
                self.assertEqual(error.name, lib.rf_result_name(code).decode())
                self.assertEqual(error.text, lib.rf_result_text(code).decode())
                self.assertTrue(error.text)
                self.assertEqual(str(error), "rf_read returned %s (%d): %s"
                                 % (name, code, error.text))
                self.assertIs(velkar.ERRORS[code], cls)
                self.assertIn(cls.__name__, velkar.__all__)
                self.assertIs(getattr(velkar, cls.__name__), cls)
        # Every failure code has a class.
        self.assertEqual(set(velkar.ERRORS), set(velkar.RESULT_NAMES) - {velkar.OK})

    def test_only_a_failed_read_is_also_a_failed_command(self):
        classes = [cls for _, cls, _ in CLASSES]
        for a in classes:
            for b in classes:
                with self.subTest(a=a.__name__, b=b.__name__):
                    related = a is b or (a, b) == (velkar.ReadError, velkar.CommandFailed)
                    self.assertEqual(issubclass(a, b), related)

    def test_a_code_outside_the_table_raises_the_base_class(self):
        error = velkar.error_for(-1, "rf_card", library=LIBRARY)
        self.assertIs(type(error), velkar.VelkarError)
        self.assertEqual(error.code, -1)
        self.assertEqual(str(error), "rf_card returned RF_UNKNOWN (-1): unknown result")

    def test_a_closed_reader_raises_open_error_without_calling_the_library(self):
        lib = test_velkar.ArgumentTest.Recorder()
        reader = velkar.Reader(0x7FFFFFF0, velkar.load_library(LIBRARY))
        reader._lib = lib
        image = velkar.CardImage.new(1, LIBRARY)
        calls = [(m, (image,) if args == (None,) else args) for m, args in CALLS]
        functions = []  # the function each call of `calls` ran
        for method, args in calls:
            if method == "dump":
                # A dump that hands back no image is a failure, not an
                # image of nothing (its error names its result through the
                # library too).
                with self.assertRaises(velkar.VelkarError):
                    reader.dump(*args)
            else:
                getattr(reader, method)(*args)
            functions.append(lib.called[0])
            del lib.called[:]
        # The table covers every function that takes a handle.
        self.assertEqual(sorted(functions),
                         sorted(n for n, _, _ in velkar._native.PROTOTYPES if n not in NO_HANDLE))
        reader.close()
        self.assertEqual(lib.called, ["rf_exit"])
        for (method, args), function in zip(calls, functions):
            with self.subTest(method):
                with self.assertRaises(velkar.OpenError) as caught:
                    getattr(reader, method)(*args)
                error = caught.exception
                self.assertEqual((error.code, error.function), (velkar.OPEN_ERROR, function))
                self.assertIn("closed", str(error))
        self.assertEqual(lib.called, ["rf_exit"])

    def test_what_needs_no_reader_works_on_a_closed_one(self):
        reader = velkar.Reader(0x7FFFFFF0, LIBRARY)
        reader.close()
        self.assertEqual(reader.cal_pwd(0x04030201), bytes([4, 10, 2, 8, 0, 6]))
        self.assertEqual(reader.lib_ver(), "ZAV_K8LIB_V3.00")


class SimErrorTest(unittest.TestCase):
    """Errors as a reader gives them, from the simulator."""

    def start(self, *args):
        if SIM is None:
            self.skipTest("no simulator given")
        sim = Simulator(SIM, *args).start()
        self.addCleanup(sim.stop)
        return sim

    def open(self, sim, *baud):
        reader = velkar.Reader.open(sim.device, *baud, library=LIBRARY)
        self.addCleanup(reader.close)
        return reader

    def card(self, sim, *baud):
        """rf_card through a Reader opened (and closed again) at `baud`."""
        with velkar.Reader.open(sim.device, *baud, library=LIBRARY) as reader:
            return reader.card()

    def test_the_reader_refusing_reading_and_arguments(self):
        r = self.open(self.start())
        r.card()
        r.load_key(velkar.KEY_A, 2, bytes.fromhex("A0A1A2A3A4A5"))
        with self.assertRaises(velkar.CommandFailed) as caught:
            r.authentication(velkar.KEY_A, 2)
        self.assertIs(type(caught.exception), velkar.CommandFailed)
        with self.assertRaises(velkar.ReadError) as caught:
            r.read(8)
        self.assertEqual(caught.exception.function, "rf_read")
        # A failed read is caught as a failed command.
        try:
            r.read_hex(8)
        except velkar.CommandFailed as e:
            self.assertIs(type(e), velkar.ReadError)
        else:
            self.fail("read_hex of an unauthenticated block succeeded")
        with self.assertRaises(velkar.ParamError):
            r.load_key_hex(velkar.KEY_A, 16, "FF" * 6)

    def test_no_answer(self):
        r = self.open(self.start("--fault", "any:silence"))
        with self.assertRaises(velkar.NoResponse) as caught:
            r.card()
        self.assertEqual((caught.exception.code, caught.exception.function),
                         (velkar.NO_RESPONSE, "rf_card"))

    def test_a_device_that_does_not_open(self):
        with self.assertRaises(velkar.OpenError) as caught:
            velkar.Reader.open("/nonexistent/tty", library=LIBRARY)
        self.assertEqual(caught.exception.function, "rf_open_device")

    def test_open_and_init_default_to_9600_baud(self):
        # A reader listening at 9600 answers a Reader opened with no rate;
        # one at 19200 does not.
        self.assertIsInstance(self.card(self.start("--baud", "9600")), int)
        with self.assertRaises(velkar.NoResponse):
            self.card(self.start("--baud", "19200"))
        # init with no rate finds the reader at 19200 and moves it to 9600.
        sim = self.start("--baud", "19200")
        velkar.Reader.init(sim.device, library=LIBRARY).close()
        self.assertIsInstance(self.card(sim), int)
        with self.assertRaises(velkar.NoResponse):
            self.card(sim, 19200)


class DefaultRateTest(unittest.TestCase):
    def test_the_default_rate_is_the_tools(self):
        declared = []
        for path in glob.glob(os.path.join(ROOT, "cli", "*.h")):
            with open(path, encoding="utf-8") as f:
                declared += re.findall(r"\bint\s+baud\s*=\s*(\d+)\s*;", f.read())
        self.assertEqual(len(declared), 1, "the velkar tool's default rate in cli/*.h")
        for method in (velkar.Reader.open, velkar.Reader.init):
            with self.subTest(method.__name__):
                default = inspect.signature(method).parameters["baud"].default
                self.assertEqual(default, int(declared[0]))


if __name__ == "__main__":
    unittest.main()
