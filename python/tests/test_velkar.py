"""Tests of the Python binding, against velkar-sim over a pseudo-terminal.

Run by run.py, which sets LIBRARY (the library to load, or None for the
one the module finds by itself), SIM (the simulator program) and
EXPECT_UNDER (when set, the directory the loaded library must lie in).
"""

import os
import signal
import threading
import time
import unittest

import velkar
from simulator import Simulator

LIBRARY = None
SIM = None
EXPECT_UNDER = None

TRANSPORT_KEY = b"\xff" * 6
WRONG_KEY = bytes.fromhex("A0A1A2A3A4A5")


class LoadingTest(unittest.TestCase):
    def test_loads_the_library_it_is_given_or_was_installed_with(self):
        lib = velkar.load_library(LIBRARY)
        self.assertTrue(os.path.exists(lib.path), lib.path)
        if EXPECT_UNDER is not None:
            self.assertEqual(LIBRARY, None)
            where = os.path.realpath(lib.path)
            self.assertTrue(where.startswith(os.path.realpath(EXPECT_UNDER) + os.sep),
                            "%s is not under %s" % (where, EXPECT_UNDER))
            self.assertEqual(velkar.installed_library(), lib.path)
        # Every function is declared; a library lacking one fails to load.
        for name, _, _ in velkar._native.PROTOTYPES:
            self.assertTrue(callable(getattr(lib, name)), name)

    def test_no_library_named_means_the_first_place_that_names_one(self):
        # The order itself is tested in test_loading; this is the place
        # this run's library comes from.
        named = os.environ.get(velkar.ENVIRONMENT_VARIABLE)
        bundled = velkar.bundled_library()
        installed = velkar.installed_library()
        try:
            lib = velkar.load_library(None)
        except OSError as e:
            self.assertFalse(named or bundled or installed, e)
            self.assertIn("library=PATH", str(e))
            return
        if named:
            self.assertEqual((lib.found_by, lib.path),
                             (velkar.ENVIRONMENT_VARIABLE, os.path.abspath(named)))
        elif bundled is not None:
            self.assertEqual((lib.found_by, lib.path), ("bundled", bundled))
        elif installed is not None:
            self.assertEqual((lib.found_by, lib.path), ("installed", installed))
        else:
            self.assertEqual(lib.found_by, "loader")

    def test_a_library_object_is_passed_through(self):
        lib = velkar.load_library(LIBRARY)
        self.assertIs(velkar.load_library(lib), lib)

    def test_a_named_library_is_a_file_not_a_search(self):
        with self.assertRaises(OSError):
            velkar.load_library("/nonexistent/libvelkar.so.0")
        # A bare name is a file in the current directory, not a name for
        # the system loader to look up.
        here = os.getcwd()
        os.chdir(os.path.dirname(os.path.abspath(__file__)))
        try:
            with self.assertRaises(OSError):
                velkar.load_library("libvelkar.so.0")
        finally:
            os.chdir(here)
        if LIBRARY is not None:
            os.chdir(os.path.dirname(os.path.abspath(LIBRARY)))
            try:
                lib = velkar.load_library(os.path.basename(LIBRARY))
            finally:
                os.chdir(here)
            self.assertEqual(lib.path, os.path.abspath(LIBRARY))

    def test_lib_ver(self):
        self.assertEqual(velkar.lib_ver(LIBRARY), "ZAV_K8LIB_V3.00")

    def test_cal_pwd(self):
        cases = [
            (0, bytes(6)),
            # b0..b3 = 01 02 03 04: (1+2)^(3+4), (1^2)+(3^4), ...
            (0x04030201, bytes([0x04, 0x0A, 0x02, 0x08, 0x00, 0x06])),
        ]
        for number, key in cases:
            with self.subTest(number=number):
                self.assertEqual(velkar.cal_pwd(number, LIBRARY), key)
        # Only the four bytes count: the signed and unsigned forms agree.
        self.assertEqual(velkar.cal_pwd(-2, LIBRARY), velkar.cal_pwd(0xFFFFFFFE, LIBRARY))
        with self.assertRaises(ValueError):
            velkar.cal_pwd(1 << 32, LIBRARY)


class ArgumentTest(unittest.TestCase):
    """What the binding refuses before anything reaches the library: a
    buffer the library would read past, or an int that does not fit."""

    class Recorder:
        """Stands in for the library and notes every function called."""

        def __init__(self):
            self.called = []

        def __getattr__(self, name):
            return lambda *args: self.called.append(name) or 0

    def setUp(self):
        self.lib = self.Recorder()
        self.reader = velkar.Reader(0x7FFFFFF0, LIBRARY)
        self.reader._lib = self.lib

    def tearDown(self):
        self.reader.close()
        self.reader.close()
        with self.assertRaises(velkar.VelkarError):
            self.reader.halt()
        # Closed once: a second rf_exit could close a number that by then
        # belongs to another open file.
        self.assertEqual(self.lib.called, ["rf_exit"])

    def test_refusals(self):
        r = self.reader
        cases = [
            (ValueError, r.load_key, (velkar.KEY_A, 1, b"\xff" * 5)),
            (ValueError, r.load_key, (velkar.KEY_A, 1, b"\xff" * 7)),
            (TypeError, r.load_key, (velkar.KEY_A, 1, "FFFFFFFFFFFF")),
            (ValueError, r.load_key_hex, (velkar.KEY_A, 1, "FFFFFFFFFF")),
            (ValueError, r.load_key_hex, (velkar.KEY_A, 1, "FFFFFFFFFFFF0")),
            (ValueError, r.load_key_hex, (velkar.KEY_A, 1, "FFFFFFFFFF\u00e9F")),
            (ValueError, r.load_key, (velkar.KEY_A, 256, TRANSPORT_KEY)),
            (ValueError, r.authentication, (-1, 1)),
            (TypeError, r.authentication, (True, 1)),
            (TypeError, r.read, (4.0,)),
            (ValueError, r.write, (4, bytes(15))),
            (ValueError, r.write_hex, (4, "00" * 15)),
            (ValueError, r.select, (1 << 32,)),
            (ValueError, r.initval, (5, 1 << 31)),
            (ValueError, r.beep, (0x10000,)),
            (ValueError, r.changeb3, (1, TRANSPORT_KEY, (0, 0, 1), TRANSPORT_KEY)),
            (ValueError, r.dispmsg, ("x" * 256,)),
        ]
        for error, method, args in cases:
            with self.subTest(method=method.__name__, args=args):
                with self.assertRaises(error):
                    method(*args)
        # The same calls with fitting arguments do reach the library.
        r.load_key_hex(velkar.KEY_A, 1, b"FFFFFFFFFFFF")
        r.write(4, memoryview(bytes(16)))
        self.assertEqual(self.lib.called, ["rf_load_key_hex", "rf_write"])
        del self.lib.called[:]

    def test_hex_text_is_hex_digits_only(self):
        # Each has the width the library reads, so only a check of every
        # character stops the library from sending bytes nobody typed.
        r = self.reader
        key, block = "FF" * 6, "00" * 16
        cases = [
            (r.load_key_hex, (velkar.KEY_A, 1, "FFFFFFFFFFFG"), "'G' at index 11"),
            (r.load_key_hex, (velkar.KEY_A, 1, "0xFFFFFFFFFF"), "'x' at index 1"),
            (r.load_key_hex, (velkar.KEY_A, 1, "FF:FF:FF:FF:"), "':' at index 2"),
            (r.load_key_hex, (velkar.KEY_A, 1, b"FFFFF FFFFFF"), "' ' at index 5"),
            (r.load_key_hex, (velkar.KEY_A, 1, b"FFFFFFFFFFF\0"), "'\\x00' at index 11"),
            (r.load_key_hex, (velkar.KEY_A, 1, "FFFFFFFFFF\u00e9F"), "at index 10"),
            (r.load_key_hex, (velkar.KEY_A, 1, "FFFFFFFFFF\uff11F"), "at index 10"),
            (r.write_hex, (4, "g" + block[1:]), "'g' at index 0"),
            (r.check_writehex, (1, 1, 4, block[:31] + "-"), "'-' at index 31"),
            (r.hl_writehex, (1, 4, 1, bytearray(block[:16] + "Z" + block[17:], "ascii")),
             "'Z' at index 16"),
            (r.change_ml, (1, 1, "FF FF FF FF ", 10, 0, key), "first_key_text: ' ' at index 2"),
            (r.change_ml, (1, 1, key, 10, 0, "FFFFFFFFFFFq"), "second_key_text: 'q' at index 11"),
        ]
        for method, args, message in cases:
            with self.subTest(method=method.__name__, args=args):
                with self.assertRaises(ValueError) as caught:
                    method(*args)
                self.assertIn(message, str(caught.exception))
                self.assertIn("not a hex digit", str(caught.exception))
        self.assertEqual(self.lib.called, [])
        # Every hex digit, either case, from str and bytes-like objects.
        r.load_key_hex(velkar.KEY_A, 1, "0123456789ab")
        r.write_hex(4, b"cdefABCDEF0123456789abcdefABCDEF")
        r.hl_writehex(1, 4, 1, memoryview(block.encode()))
        r.change_ml(1, 1, "abcdefABCDEF", 10, 0, bytearray(b"FEDCBA987654"))
        self.assertEqual(self.lib.called,
                         ["rf_load_key_hex", "rf_write_hex", "rf_HL_writehex", "rf_change_ml"])
        del self.lib.called[:]

    def test_display_text_is_shown_as_typed(self):
        r = self.reader
        refused = [
            ("123456", False, "6 positions"),
            ("1.2.3.4.5.6", False, "6 positions"),
            ("1.2.3.4.5.6", True, "6 positions"),
            (".5", False, "index 0: a '.' needs a digit"),
            ("1..2", False, "index 2: dots in a row"),
            ("12-.3", False, "index 3: a '.' after '-'"),
            ("1 .", False, "index 2: a '.' after ' '"),
            ("AB.", True, "index 2: a '.' after 'B'"),
            ("HELLO", False, "index 0: 'H' is not a digit, space or '-'"),
            ("12:30", False, "index 2: ':'"),
            (b"12\x0034", False, "index 2: '\\x00'"),
            ("1\u20ac", True, "index 1"),  # no one-byte code
        ]
        for text, raw_chars, message in refused:
            with self.subTest(text=text, raw_chars=raw_chars):
                with self.assertRaises(ValueError) as caught:
                    r.dispmsg(text, raw_chars=raw_chars)
                self.assertIn(message, str(caught.exception))
        self.assertEqual(self.lib.called, [])
        shown = [
            ("", False), ("12.345", False), ("1.2.3.4.5.", False), ("-12 3", False),
            ("  -  ", False), ("HELLO", True), ("A1.B2.", True), (b"\xff\x00", True),
        ]
        for text, raw_chars in shown:
            with self.subTest(text=text, raw_chars=raw_chars):
                r.dispmsg(text, raw_chars=raw_chars)
        self.assertEqual(self.lib.called, ["rf_dispmsg"] * len(shown))
        del self.lib.called[:]

    def test_device_names(self):
        with self.assertRaises(ValueError):
            velkar.Reader.open("", 19200, LIBRARY)
        with self.assertRaises(ValueError):
            velkar.Reader.open("/dev/tty\0S0", 19200, LIBRARY)


class SimTest(unittest.TestCase):
    """One simulator with a fresh card for the whole class."""

    sim_args = ("--baud", "19200")

    @classmethod
    def setUpClass(cls):
        if SIM is None:
            raise unittest.SkipTest("no simulator given")
        cls.sim = Simulator(SIM, *cls.sim_args).start()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def connect(self):
        # The simulator listens at 19200 baud: no search needed.
        return velkar.Reader.open(self.sim.device, 19200, LIBRARY)

    def setUp(self):
        self.reader = self.connect()
        self.addCleanup(self.reader.close)
        self.serial = self.reader.card(velkar.REQUEST_ALL)

    def authenticate(self, sector, key=TRANSPORT_KEY, mode=velkar.KEY_A):
        self.reader.load_key(mode, sector, key)
        self.reader.authentication(mode, sector)

    def assertFails(self, code, function, call, *args):
        with self.assertRaises(velkar.VelkarError) as caught:
            call(*args)
        self.assertEqual((caught.exception.code, caught.exception.function), (code, function))
        self.assertIn(velkar.RESULT_NAMES[code], str(caught.exception))
        return caught.exception


class ConnectionTest(SimTest):
    def connect(self):
        # These tests change the reader's rate: find it each time.
        return velkar.Reader.init(self.sim.device, 19200, LIBRARY)

    def test_the_context_manager_releases_the_device(self):
        device = self.sim.device
        self.reader.close()
        with velkar.Reader.open(device, 19200, LIBRARY) as reader:
            self.assertFalse(reader.closed)
            # The device is in use: a second open is refused.
            self.assertFails(velkar.OPEN_ERROR, "rf_open_device",
                             velkar.Reader.open, device, 19200, LIBRARY)
        self.assertTrue(reader.closed)
        self.assertIsNone(reader.handle)
        with self.assertRaises(velkar.VelkarError):
            reader.card(velkar.REQUEST_ALL)
        reader.close()  # a second close does nothing
        velkar.Reader.open(device, 19200, LIBRARY).close()

    def test_the_context_manager_closes_on_an_exception(self):
        device = self.sim.device
        self.reader.close()
        with self.assertRaises(KeyError):
            with velkar.Reader.open(device, 19200, LIBRARY):
                raise KeyError("inside")
        velkar.Reader.open(device, 19200, LIBRARY).close()

    def test_open_refusals_carry_the_code(self):
        self.assertFails(velkar.OPEN_ERROR, "rf_open_device",
                         velkar.Reader.open, "/nonexistent/tty", 19200, LIBRARY)
        self.assertFails(velkar.OPEN_ERROR, "rf_init",
                         velkar.Reader.init, 250, 19200, LIBRARY)
        self.assertFails(velkar.OPEN_ERROR, "rf_init_device",
                         velkar.Reader.init, self.sim.device, 4800, LIBRARY)

    def test_init_at_9600(self):
        self.reader.close()
        with velkar.Reader.init(self.sim.device, 9600, LIBRARY) as reader:
            self.assertEqual(reader.card(velkar.REQUEST_ALL), self.serial)

    def test_calls_from_threads_take_turns(self):
        errors = []

        def work():
            try:
                for _ in range(5):
                    self.reader.request(velkar.REQUEST_ALL)
            except Exception as e:  # collected and reported below
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])


class CardTest(SimTest):
    def test_activation(self):
        r = self.reader
        self.assertIsInstance(self.serial, int)
        r.halt()
        # A halted card answers only a request for all cards.
        self.assertFails(velkar.FAIL, "rf_request", r.request, velkar.REQUEST_IDLE)
        self.assertIsInstance(r.request(velkar.REQUEST_ALL), int)
        self.assertEqual(r.anticoll(), self.serial)
        self.assertIsInstance(r.select(self.serial), int)
        self.assertFails(velkar.PARAM_ERROR, "rf_anticoll", r.anticoll, 1)

    def test_block_zero_holds_the_serial(self):
        self.authenticate(0)
        block0 = self.reader.read(0)
        self.assertEqual(len(block0), 16)
        self.assertEqual(int.from_bytes(block0[:4], "little"), self.serial)

    def test_write_and_read_back_in_both_forms(self):
        r = self.reader
        self.authenticate(1)
        data = bytes(range(0x10, 0x20))
        r.write(4, bytearray(data))
        self.assertEqual(r.read(4), data)
        self.assertEqual(r.read_hex(4), data.hex().upper())
        # Hex text as str or bytes, either case.
        r.write_hex(5, "0123456789abcdef0123456789ABCDEF")
        self.assertEqual(r.read(5), bytes.fromhex("0123456789ABCDEF" * 2))
        r.write_hex(6, b"FEDCBA9876543210FEDCBA9876543210")
        self.assertEqual(r.read_hex(6), "FEDCBA9876543210FEDCBA9876543210")

    def test_wrong_key(self):
        self.reader.load_key(velkar.KEY_A, 2, WRONG_KEY)
        self.assertFails(velkar.FAIL, "rf_authentication",
                         self.reader.authentication, velkar.KEY_A, 2)
        self.assertFails(velkar.READ_ERROR, "rf_read", self.reader.read, 8)

    def test_hex_key_loading(self):
        self.reader.load_key_hex(velkar.KEY_A, 3, "ffffffffffff")
        self.reader.authentication(velkar.KEY_A, 3)
        self.assertEqual(len(self.reader.read(12)), 16)
        self.assertFails(velkar.PARAM_ERROR, "rf_load_key_hex",
                         self.reader.load_key_hex, velkar.KEY_A, 16, b"FFFFFFFFFFFF")
        self.assertFails(velkar.PARAM_ERROR, "rf_read_hex", self.reader.read_hex, 64)

    def test_value_block(self):
        r = self.reader
        self.authenticate(4)
        r.initval(17, 100)
        r.increment(17, 25)
        r.transfer(17)
        self.assertEqual(r.readval(17), 125)
        r.decrement(17, 200)
        r.transfer(17)
        self.assertEqual(r.readval(17), -75)
        r.restore(17)
        r.transfer(18)
        self.assertEqual(r.readval(18), -75)

    def test_combined_commands(self):
        # Mode of the combined commands: bit 0 asks all cards, bit 2 key B.
        r, serial, mode = self.reader, self.serial, velkar.REQUEST_ALL | velkar.KEY_A
        r.load_key(velkar.KEY_A, 5, TRANSPORT_KEY)
        r.hl_authentication(velkar.REQUEST_ALL, serial, velkar.KEY_A, 5)
        data = bytes(16 * [0x5A])
        r.hl_write(mode, 20, serial, data)
        self.assertEqual(r.hl_read(mode, 20, serial), velkar.HLRead(data, serial))
        r.hl_writehex(mode, 21, serial, "11" * 16)
        got = r.hl_readhex(mode, 21, serial)
        self.assertEqual((got.text, got.serial), ("11" * 16, serial))
        r.hl_initval(mode, 22, serial, 10)
        self.assertEqual(r.hl_increment(mode, 22, serial, 5), velkar.HLValue(serial, 15))
        self.assertEqual(r.hl_decrement(mode, 22, serial, 20), (serial, -5))
        self.assertFails(velkar.FAIL, "rf_HL_read", r.hl_read, mode, 20, serial ^ 1)

    def test_check_write(self):
        r, serial = self.reader, self.serial
        r.load_key(velkar.KEY_A, 7, TRANSPORT_KEY)
        r.check_write(serial, velkar.REQUEST_ALL, 28, bytes(range(16)))
        r.check_writehex(serial, velkar.REQUEST_ALL, 29, b"ab" * 16)
        r.authentication(velkar.KEY_A, 7)
        self.assertEqual(r.read(28), bytes(range(16)))
        self.assertEqual(r.read_hex(29), "AB" * 16)

    def test_authentication_2_uses_the_key_stored_for_another_sector(self):
        r = self.reader
        r.load_key(velkar.KEY_A, 30, TRANSPORT_KEY)
        r.authentication_2(velkar.KEY_A, 30, 8)
        self.assertEqual(len(r.read(32)), 16)
        r.load_key(velkar.KEY_A, 31, WRONG_KEY)
        self.assertFails(velkar.FAIL, "rf_authentication_2", r.authentication_2,
                         velkar.KEY_A, 31, 8)

    def test_changeb3_then_the_new_key(self):
        r = self.reader
        new_key = bytes.fromhex("112233445566")
        self.authenticate(9)
        r.changeb3(9, new_key, (0, 0, 0, 1), TRANSPORT_KEY)
        r.card(velkar.REQUEST_ALL)
        r.load_key(velkar.KEY_A, 9, TRANSPORT_KEY)
        self.assertFails(velkar.FAIL, "rf_authentication", r.authentication, velkar.KEY_A, 9)
        r.card(velkar.REQUEST_ALL)
        self.authenticate(9, new_key)
        self.assertFails(velkar.PARAM_ERROR, "rf_changeb3", r.changeb3,
                         9, new_key, (0, 0, 8, 1), TRANSPORT_KEY)

    def test_change_ml_then_the_new_key(self):
        r = self.reader
        got = r.change_ml(velkar.REQUEST_ALL, self.serial, "FFFFFFFFFFFF", 10, velkar.KEY_A,
                          b"a0a1a2a3a4a5")
        self.assertEqual(got, self.serial)
        r.card(velkar.REQUEST_ALL)
        self.authenticate(10, WRONG_KEY)

    def test_16_bit_purse(self):
        # The purse is block 1, in sector 0.
        r = self.reader
        self.authenticate(0)
        r.initval_ml(1000)
        self.assertEqual(r.readval_ml(), 1000)
        r.decrement_transfer(0, 300)
        self.assertEqual(r.readval_ml(), 700)
        self.assertEqual(r.readval(1), 700)


class DeviceTest(SimTest):
    def test_reader_commands(self):
        r = self.reader
        status = r.get_status()
        self.assertIsInstance(status, bytes)
        self.assertEqual(len(status), 14)
        r.beep(10)
        r.beep1(10)
        r.dispmsg("12.345")
        r.dispmsg(b"HELLO", raw_chars=True)
        r.dispmsg("")
        r.config(0xC6, 0x0E)
        self.assertFails(velkar.PARAM_ERROR, "rf_config", r.config, 0xC7, 0x0E)
        self.assertEqual(r.lib_ver(), "ZAV_K8LIB_V3.00")
        self.assertEqual(r.cal_pwd(0x04030201), bytes([4, 10, 2, 8, 0, 6]))


class UnaskedFrameTest(SimTest):
    sim_args = SimTest.sim_args + ("--announce",)

    def test_get_sn_takes_the_frame_sent_when_a_card_comes(self):
        r = self.reader
        self.sim.signal(signal.SIGUSR2)  # the card leaves the field
        deadline = time.monotonic() + 10
        while True:
            try:
                r.request(velkar.REQUEST_ALL)
            except velkar.VelkarError as e:
                self.assertEqual(e.code, velkar.FAIL)
                break
            self.assertLess(time.monotonic(), deadline, "the card never left")
        self.sim.signal(signal.SIGUSR1)  # ... and comes back, announced
        deadline = time.monotonic() + 10
        while True:
            try:
                self.assertEqual(r.get_sn(), self.serial)
                break
            except velkar.VelkarError as e:
                self.assertEqual(e.code, velkar.NO_RESPONSE)
            self.assertLess(time.monotonic(), deadline, "no unasked frame came")


if __name__ == "__main__":
    unittest.main()
