"""Finding the reader from Python: probe() and find_readers() against
velkar-sim processes on ptys, a silent pty and names that open nothing,
the reason in words when a Reader does not open, and the frame trace
during a card session.

Run by run.py, which sets LIBRARY and SIM as for test_velkar.
"""

import contextlib
import gc
import io
import os
import selectors
import tempfile
import threading
import time
import unittest

import velkar
from simulator import Simulator

LIBRARY = None
SIM = None

MISSING = "/nonexistent/velkar-tty"
KEY = bytes.fromhex("112233445566")
# A generous bound against a hang: a probe of a silent port takes about
# 2.5 s, and a search about as long as its slowest probe.
SEARCH_BOUND = 20.0


class SimulatorCase(unittest.TestCase):
    def simulator(self, *args):
        if SIM is None:
            self.skipTest("no simulator given")
        sim = Simulator(SIM, *args).start()
        self.addCleanup(sim.stop)
        return sim

    def silent_pty(self):
        """A pty whose far end is held open and never answers."""
        master, slave = os.openpty()
        path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(master, False)
        self.addCleanup(os.close, master)
        return master, path

    def plain_file(self):
        fd, path = tempfile.mkstemp(prefix="velkar-plain-")
        os.close(fd)
        self.addCleanup(os.remove, path)
        return path


def drained(master, quiet=0.3):
    """Every byte the far end of a pty has been sent, once none has come
    for `quiet` seconds."""
    got = b""
    with selectors.DefaultSelector() as sel:
        sel.register(master, selectors.EVENT_READ)
        while sel.select(quiet):
            try:
                chunk = os.read(master, 4096)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            got += chunk
    return got


class ProbeTest(SimulatorCase):
    def test_each_device_gives_the_rate_or_the_reason(self):
        slow = self.simulator()
        fast = self.simulator("--baud", "19200")
        plain = self.plain_file()
        # A silent port is in the search's test and the open's below.
        cases = [
            (slow.device, "reader", 9600),
            (fast.device, "reader", 19200),
            (MISSING, "no_device", None),
            (plain, "not_serial", None),
            (tempfile.gettempdir(), "not_serial", None),
        ]
        for device, outcome, baud in cases:
            with self.subTest(device=device):
                result = velkar.probe(device, LIBRARY)
                self.assertEqual((result.device, result.outcome, result.baud),
                                 (device, outcome, baud))
                self.assertEqual(result.code,
                                 getattr(velkar, "PROBE_" + outcome.upper()))
                self.assertEqual(result.found, outcome == "reader")
                self.assertTrue(str(result).startswith(device + ": " + result.reason))
        self.assertEqual(str(velkar.probe(fast.device, LIBRARY)),
                         fast.device + ": a reader answered at 19200 baud")
        self.assertEqual(velkar.probe(MISSING, LIBRARY).reason, "no such device")
        with self.assertRaises(ValueError):
            velkar.probe("", LIBRARY)

    def test_find_readers_probes_the_extra_devices_once_each(self):
        slow = self.simulator()
        fast = self.simulator("--baud", "19200")
        _, silent = self.silent_pty()
        extra = [slow.device, fast.device, silent, MISSING, slow.device]
        start = time.monotonic()
        results = velkar.find_readers(extra, LIBRARY)
        took = time.monotonic() - start
        self.assertLess(took, SEARCH_BOUND)
        # The extra devices come last, in the order given, each once.
        self.assertEqual([r.device for r in results[-4:]], extra[:4])
        self.assertEqual([r.device for r in results].count(slow.device), 1)
        self.assertEqual([(r.outcome, r.baud) for r in results[-4:]],
                         [("reader", 9600), ("reader", 19200), ("no_reader", None),
                          ("no_device", None)])
        found = [r.device for r in results if r.found]
        self.assertEqual(found, [slow.device, fast.device])
        self.assertEqual(velkar.find_readers(library=LIBRARY)[:0], [])


class OpenReasonTest(SimulatorCase):
    """A Reader that does not open says why: the reason the attempt itself
    met, in the library's words."""

    def test_the_reason_for_each_device(self):
        _, silent = self.silent_pty()
        plain = self.plain_file()
        held = self.simulator()
        holder = velkar.Reader.open(held.device, library=LIBRARY)
        self.addCleanup(holder.close)
        cases = [
            (velkar.Reader.open, MISSING, "no_device", "no such device"),
            (velkar.Reader.init, MISSING, "no_device", "no such device"),
            (velkar.Reader.open, plain, "not_serial", "not a serial device"),
            (velkar.Reader.init, plain, "not_serial", "not a serial device"),
            (velkar.Reader.init, silent, "no_reader", "no reader answered at 9600 or 19200 baud"),
            (velkar.Reader.open, held.device, "busy", "in use by another program"),
            (velkar.Reader.open, "usb:not-hex", "bad_name",
             "a device string velkar does not understand"),
            (velkar.Reader.init, "usb:not-hex", "bad_name",
             "a device string velkar does not understand"),
        ]
        for start, device, outcome, words in cases:
            with self.subTest(start=start.__name__, device=device):
                with self.assertRaises(velkar.OpenError) as caught:
                    start(device, library=LIBRARY)
                error = caught.exception
                self.assertEqual(error.code, velkar.OPEN_ERROR)
                self.assertEqual(error.function, "rf_%s_device" % start.__name__)
                self.assertEqual((error.probe.outcome, error.probe.device, error.probe.baud),
                                 (outcome, device, None))
                self.assertEqual(error.probe.reason, words)
                self.assertIn("%s: %s" % (device, words), str(error))
                self.assertTrue(str(error).startswith(error.function + " returned RF_OPEN_ERROR"))
                self.assertIsNone(error.readers)
                if outcome in ("busy", "bad_name", "not_serial"):
                    # The library says more: who holds it, what the form is.
                    self.assertTrue(error.probe.detail)
                    self.assertTrue(str(error).endswith(": " + error.probe.detail))

    def test_the_words_are_the_librarys(self):
        lib = velkar.load_library(LIBRARY)
        for code, outcome in velkar.PROBE_OUTCOMES.items():
            with self.subTest(outcome):
                result = velkar.ProbeResult(MISSING, outcome, code, None, "")
                words = lib.rf_probe_text(code).decode()
                self.assertTrue(words)
                self.assertEqual(result.reason, words if code != velkar.PROBE_READER
                                 else words + " at 0 baud")
        reader = velkar.ProbeResult("/dev/ttyS0", "reader", velkar.PROBE_READER, 19200, "")
        self.assertEqual(str(reader), "/dev/ttyS0: %s at 19200 baud"
                         % lib.rf_probe_text(velkar.PROBE_READER).decode())

    def test_a_silent_port_is_probed_once(self):
        # What one probe sends to a silent port ...
        master, silent = self.silent_pty()
        velkar.probe(silent, LIBRARY)
        once = drained(master)
        self.assertTrue(once)
        # ... is all that a failed init sends: the reason is what its own
        # probes saw, not that of a second probe or a second open.
        with self.assertRaises(velkar.OpenError) as caught:
            velkar.Reader.init(silent, library=LIBRARY)
        self.assertEqual(caught.exception.probe.outcome, "no_reader")
        self.assertTrue(caught.exception.probe.detail)
        self.assertEqual(drained(master), once)

    def test_a_reopen_that_fails_says_why(self):
        with tempfile.TemporaryDirectory() as scratch:
            link = os.path.join(scratch, "reader")
            sim = self.simulator("--link", link)
            reader = velkar.Reader.init(link, library=LIBRARY)
            self.addCleanup(reader.close)
            sim.stop()  # the pty and its link are gone
            with self.assertRaises(velkar.OpenError) as caught:
                reader.reopen()
        error = caught.exception
        self.assertEqual((error.function, error.probe.outcome, error.probe.device),
                         ("rf_init_device", "no_device", link))
        self.assertIsNone(reader.handle)

    def test_device_forms_pass_through(self):
        # No USB adapter 0403:6001 here: the library's own search says so.
        with self.assertRaises(velkar.OpenError) as caught:
            velkar.Reader.open("usb:0403:6001:VELKAR-NONE", library=LIBRARY)
        self.assertIsNotNone(caught.exception.probe)
        self.assertNotEqual(caught.exception.probe.outcome, "reader")

    def test_auto_without_a_reader_says_what_the_search_found(self):
        # The simulators of this suite are on ptys, which no listing shows,
        # so a reader is found only where this machine has a real one: then
        # the outcome is "not_opened" and the detail names the readers.
        with self.assertRaises(velkar.OpenError) as caught:
            velkar.Reader.init("auto", library=LIBRARY)
        error = caught.exception
        self.assertEqual(error.probe.device, "auto")
        self.assertIn(error.probe.outcome, ("no_reader", "not_opened"))
        self.assertTrue(error.probe.detail)
        self.assertIn("auto: %s: %s" % (error.probe.reason, error.probe.detail), str(error))
        self.assertIsNone(error.readers)


class TraceTest(SimulatorCase):
    def session(self, reader):
        """A few commands: the card, a key, an authentication it refuses."""
        reader.card()
        reader.load_key(velkar.KEY_A, 1, KEY)
        with self.assertRaises(velkar.CommandFailed):
            reader.authentication(velkar.KEY_A, 1)
        reader.beep(1)

    def traced(self, reader, keys):
        frames = []
        velkar.set_trace(lambda *frame: frames.append(frame), keys=keys, library=LIBRARY)
        try:
            self.session(reader)
        finally:
            velkar.set_trace(None, library=LIBRARY)
        return frames

    def test_notes_of_the_connection_start_come_only_when_asked_for(self):
        # A reader at 19200 started at 9600: the start finds its rate and
        # switches it, and says so in notes between the frames.
        for notes in (False, True):
            with self.subTest(notes=notes):
                sim = self.simulator("--baud", "19200")  # the start leaves it at 9600
                seen = []
                velkar.set_trace(lambda *entry: seen.append(entry), notes=notes,
                                 library=LIBRARY)
                try:
                    reader = velkar.Reader.init(sim.device, 9600, LIBRARY)
                    handle = reader.handle
                    reader.close()
                finally:
                    velkar.set_trace(None, library=LIBRARY)
                texts = [data for direction, _, data, _ in seen
                         if direction == velkar.TRACE_NOTE]
                frames = [entry for entry in seen if entry[0] != velkar.TRACE_NOTE]
                self.assertTrue(frames)
                self.assertTrue(all(e[0] in (velkar.TRACE_SENT, velkar.TRACE_RECEIVED)
                                    for e in frames))
                if not notes:
                    self.assertEqual(texts, [])
                    continue
                words = [t.decode("ascii") for t in texts]
                self.assertIn("rate found at 19200", words)
                self.assertTrue(any(w.startswith("switch") and "9600" in w for w in words),
                                words)
                self.assertTrue(all(0 < len(t) <= 80 for t in texts), texts)
                self.assertEqual({e[1] for e in seen if e[0] == velkar.TRACE_NOTE}, {handle})
                # A note stands where the decision was taken: after the
                # answer that showed the rate, before the switch's request.
                found = next(i for i, e in enumerate(seen) if e[2] == b"rate found at 19200")
                self.assertEqual(seen[found - 1][0], velkar.TRACE_RECEIVED)
                self.assertEqual(seen[found + 2][0], velkar.TRACE_SENT)

    def test_an_open_that_fails_says_in_notes_what_its_probes_saw(self):
        _, silent = self.silent_pty()
        seen = []
        velkar.set_trace(lambda *entry: seen.append(entry), notes=True, library=LIBRARY)
        try:
            with self.assertRaises(velkar.OpenError):
                velkar.Reader.init(silent, library=LIBRARY)
        finally:
            velkar.set_trace(None, library=LIBRARY)
        words = [e[2].decode("ascii") for e in seen if e[0] == velkar.TRACE_NOTE]
        self.assertTrue(any("9600" in w for w in words), words)
        self.assertTrue(any("19200" in w for w in words), words)

    def test_every_frame_once_in_order_keys_masked(self):
        sim = self.simulator()
        with velkar.Reader.open(sim.device, library=LIBRARY) as reader:
            for keys in (False, True):
                with self.subTest(keys=keys):
                    frames = self.traced(reader, keys)
                    reader.beep(1)  # after the trace is removed: not seen
                    self.assertEqual(len(frames), 8, frames)
                    for i, (direction, handle, data, time_ns) in enumerate(frames):
                        self.assertEqual(direction, velkar.TRACE_SENT if i % 2 == 0
                                         else velkar.TRACE_RECEIVED)
                        self.assertEqual(handle, reader.handle)
                        self.assertIsInstance(data, bytes)
                        self.assertTrue(data)
                        if i:
                            self.assertGreaterEqual(time_ns, frames[i - 1][3])
                    with_key = [f for f in frames if KEY in f[2]]
                    self.assertEqual(len(with_key), 1 if keys else 0)
                    if keys:
                        self.assertEqual(with_key[0][0], velkar.TRACE_SENT)

    def test_the_callback_stays_alive_and_its_errors_stay_in_python(self):
        sim = self.simulator()
        seen = []

        def install():
            # The only reference to this callable is the binding's.
            def callback(direction, handle, data, time_ns):
                seen.append(direction)
                if direction == velkar.TRACE_RECEIVED:
                    raise RuntimeError("from the trace callback")
            velkar.set_trace(callback, library=LIBRARY)

        install()
        gc.collect()
        stderr = io.StringIO()
        try:
            with velkar.Reader.open(sim.device, library=LIBRARY) as reader, \
                    contextlib.redirect_stderr(stderr):
                self.assertEqual(reader.card(), 0x12345678)
                reader.beep(1)
        finally:
            velkar.set_trace(None, library=LIBRARY)
        self.assertEqual(seen, [1, 2, 1, 2])
        self.assertIn("RuntimeError: from the trace callback", stderr.getvalue())
        self.assertEqual(stderr.getvalue().count("the trace callback raised"), 2)

    def test_set_trace_from_the_callback_is_refused(self):
        sim = self.simulator()
        refused = []

        def callback(direction, handle, data, time_ns):
            try:
                velkar.set_trace(None, library=LIBRARY)
            except velkar.ParamError as e:
                refused.append(e)

        velkar.set_trace(callback, library=LIBRARY)
        try:
            with velkar.Reader.open(sim.device, library=LIBRARY) as reader:
                reader.beep(1)
        finally:
            velkar.set_trace(None, library=LIBRARY)
        self.assertEqual(len(refused), 2)
        with self.assertRaises(TypeError):
            velkar.set_trace("not callable", library=LIBRARY)

    def test_replaced_from_another_thread_while_commands_run(self):
        sim = self.simulator()
        counts = [0, 0]
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                for i in (0, 1):
                    velkar.set_trace(lambda *f, i=i: counts.__setitem__(i, counts[i] + 1),
                                     library=LIBRARY)

        velkar.set_trace(lambda *f: counts.__setitem__(0, counts[0] + 1), library=LIBRARY)
        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            with velkar.Reader.open(sim.device, library=LIBRARY) as reader:
                for _ in range(20):
                    reader.beep(1)
        finally:
            stop.set()
            swapper.join()
            velkar.set_trace(None, library=LIBRARY)
        # Every frame went to one callback or the other, none was lost.
        self.assertEqual(sum(counts), 40)
