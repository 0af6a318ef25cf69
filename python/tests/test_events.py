"""Card events against velkar-sim: wait_for_card, wait_for_removal, events()
and watch(), with the card taken out and put back (SIGUSR2, SIGUSR1), the
reader refusing or going silent (--fault), and the simulator stopped and
started again on one --link path.

Run by run.py, which sets LIBRARY and SIM as for test_velkar. Times are
asserted only as lower bounds that a signal sent from a timer guarantees,
and as generous upper bounds against a hang.
"""

import datetime
import os
import signal
import tempfile
import threading
import time
import unittest

import velkar
from simulator import Simulator

LIBRARY = None
SIM = None

SERIAL = 0x12345678  # the simulator's fresh card
HANG = 20.0  # seconds after which a wait that should have ended counts as hung
QUIET = 3.0  # an events() iteration ends this long after its last event
# A fault rule that lets one rf_card through answered: bytes before the
# answer's start byte, which the library skips. It aims the rule after it
# at the next poll.
PASS = "01:noise:2:1"


class EventTestCase(unittest.TestCase):
    def start(self, *args):
        if SIM is None:
            self.skipTest("no simulator given")
        sim = Simulator(SIM, "--baud", "19200", *args).start()
        self.addCleanup(sim.stop)
        return sim

    def open(self, sim_or_path):
        device = getattr(sim_or_path, "device", sim_or_path)
        reader = velkar.Reader.open(device, 19200, LIBRARY)
        self.addCleanup(reader.close)
        return reader

    def later(self, seconds, function, *args):
        """Calls `function` from a timer thread `seconds` from now."""
        timer = threading.Timer(seconds, function, args)
        timer.start()
        self.addCleanup(timer.join)
        self.addCleanup(timer.cancel)

    def assertWaits(self, expected, at_least, call, *args):
        """call(*args) returns `expected` (of its type: None, True, False or
        a serial) after `at_least` seconds or more, and does not hang."""
        started = time.monotonic()
        got = call(*args)
        took = time.monotonic() - started
        self.assertEqual((type(got), got), (type(expected), expected))
        self.assertGreaterEqual(took, at_least)
        self.assertLess(took, HANG)

    def assertEvents(self, events, expected):
        """`events` (Event tuples) are `expected`, (kind, serial) pairs, in
        order, with times that do not go back."""
        self.assertEqual([(e.kind, e.serial) for e in events], expected)
        times = [e.time for e in events]
        self.assertEqual(times, sorted(times))
        for e in events:
            self.assertEqual(e.error is None, e.kind != velkar.READER_GONE, e)


class WaitTest(EventTestCase):
    def test_wait_for_card_returns_the_serial_once_the_card_is_put_back(self):
        sim = self.start()
        r = self.open(sim)
        # A card in the field is returned at once, even with no time to wait,
        # also a halted one: the polls ask for every card.
        self.assertEqual(r.wait_for_card(timeout=0), SERIAL)
        r.halt()
        self.assertEqual(r.wait_for_card(timeout=0), SERIAL)
        sim.signal(signal.SIGUSR2)
        self.assertIs(r.wait_for_removal(timeout=HANG), True)
        self.assertWaits(None, 0.5, r.wait_for_card, 0.5)
        # The card comes back a second from now: the wait polls until then.
        self.later(1.0, sim.signal, signal.SIGUSR1)
        self.assertWaits(SERIAL, 1.0, r.wait_for_card, HANG)

    def test_wait_for_removal_sees_the_card_go(self):
        sim = self.start()
        r = self.open(sim)
        self.assertWaits(False, 0.5, r.wait_for_removal, 0.5)
        self.later(1.0, sim.signal, signal.SIGUSR2)
        self.assertWaits(True, 1.0, r.wait_for_removal, HANG)
        # An empty field is confirmed by a second poll, even with no time
        # left to wait: False would say a card is there.
        self.assertIs(r.wait_for_removal(timeout=0), True)
        self.assertIsNone(r.wait_for_card(timeout=0))

    def test_refusals_are_no_card_yet(self):
        # The first three polls are refused, the fourth takes the card up.
        sim = self.start("--fault", "01:error:1:3")
        self.assertEqual(self.open(sim).wait_for_card(timeout=HANG), SERIAL)
        # One refusal between two answers is not a removal...
        sim = self.start("--fault", PASS, "--fault", "01:error:1:1")
        r = self.open(sim)
        self.assertIs(r.wait_for_removal(timeout=1.0), False)
        self.assertEqual(r.card(), SERIAL)  # the refusal was used up by the wait
        # ... two in a row are.
        sim = self.start("--fault", PASS, "--fault", "01:error:1:2")
        self.assertIs(self.open(sim).wait_for_removal(timeout=HANG), True)

    def test_a_reader_that_is_gone_raises_its_result(self):
        for fault in ("01:silence", "01:hangup"):
            for method in ("wait_for_card", "wait_for_removal"):
                with self.subTest(fault, method=method):
                    r = self.open(self.start("--fault", fault))
                    started = time.monotonic()
                    with self.assertRaises(velkar.NoResponse) as caught:
                        getattr(r, method)(HANG)
                    self.assertLess(time.monotonic() - started, HANG)
                    self.assertEqual(caught.exception.function, "rf_card")
        # A handle that no open returned: rf_card's request is not written.
        bare = velkar.Reader(0x7FFFFFF0, LIBRARY)
        self.addCleanup(bare.close)
        for method in (bare.wait_for_card, bare.wait_for_removal):
            with self.assertRaises(velkar.WriteError):
                method(HANG)

    def test_closing_from_another_thread_ends_a_wait(self):
        sim = self.start()
        r = self.open(sim)
        sim.signal(signal.SIGUSR2)
        self.assertIs(r.wait_for_removal(timeout=HANG), True)
        self.later(0.5, r.close)
        started = time.monotonic()
        with self.assertRaises(velkar.OpenError) as caught:
            r.wait_for_card()
        self.assertLess(time.monotonic() - started, HANG)
        self.assertIn("closed", str(caught.exception))

    def test_timeouts_are_checked(self):
        # Refused before the first poll, which on this handle would raise
        # WriteError.
        r = velkar.Reader(0x7FFFFFF0, LIBRARY)
        self.addCleanup(r.close)
        for timeout, error in ((-1, ValueError), (float("nan"), ValueError),
                               ("1", TypeError), (True, TypeError)):
            for method in (r.wait_for_card, r.wait_for_removal, r.events):
                with self.subTest(timeout=timeout, method=method.__name__):
                    with self.assertRaises(error):
                        method(timeout)


class EventsTest(EventTestCase):
    def test_card_out_and_in_with_the_field(self):
        sim = self.start()
        r = self.open(sim)
        started = time.monotonic()
        wall_started = datetime.datetime.now(datetime.timezone.utc)
        events = r.events(timeout=QUIET)
        seen = [next(events)]  # the card already in the field
        # The quiet time counts while the iteration waits, not while its
        # caller is busy: this pause does not end it.
        time.sleep(QUIET + 1)
        sim.signal(signal.SIGUSR2)
        seen.append(next(events))
        sim.signal(signal.SIGUSR1)
        seen.append(next(events))
        events.close()
        self.assertEvents(seen, [(velkar.CARD_IN, SERIAL), (velkar.CARD_OUT, SERIAL),
                                 (velkar.CARD_IN, SERIAL)])
        self.assertGreaterEqual(seen[0].time, started)
        self.assertLessEqual(seen[-1].time, time.monotonic())
        self.assertIsInstance(seen[0], velkar.Event)
        # The wall time of each event, in UTC, as the tool's watch gives it.
        wall_ended = datetime.datetime.now(datetime.timezone.utc)
        for e in seen:
            self.assertIsNotNone(e.wall_time, e)
            assert e.wall_time is not None
            self.assertEqual(e.wall_time.utcoffset(), datetime.timedelta(0), e)
            self.assertTrue(wall_started <= e.wall_time <= wall_ended, e)
            text = e.iso_time
            assert text is not None
            self.assertRegex(text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(text, e.wall_time.strftime("%Y-%m-%dT%H:%M:%S.")
                             + "%03dZ" % (e.wall_time.microsecond // 1000))
        # The wall times follow the monotonic ones: 3 s and more between
        # the first two events, however busy the machine.
        self.assertGreaterEqual((seen[1].wall_time - seen[0].wall_time).total_seconds(),
                                QUIET - 0.5)

    def test_an_event_made_with_four_fields_still_works(self):
        e = velkar.Event(velkar.CARD_IN, SERIAL, 1.5, None)
        self.assertEqual((e.kind, e.serial, e.time, e.error, e.wall_time, e.iso_time),
                         (velkar.CARD_IN, SERIAL, 1.5, None, None, None))
        kind, serial, at, error, wall = velkar.Event(
            velkar.CARD_OUT, SERIAL, 2.0, None,
            datetime.datetime(2026, 12, 25, 14, 4, 5, 123999,
                              datetime.timezone(datetime.timedelta(hours=1))))
        self.assertEqual(velkar.Event(kind, serial, at, error, wall).iso_time,
                         "2026-12-25T13:04:05.123Z")

    def test_what_the_polls_answer(self):
        gone, back = (velkar.READER_GONE, None), (velkar.READER_BACK, None)
        card_in, card_out = (velkar.CARD_IN, SERIAL), (velkar.CARD_OUT, SERIAL)
        cases = [
            ("one refusal is not a removal", [PASS, "01:error:1:1"], [card_in]),
            ("two in a row are", [PASS, "01:error:1:2"], [card_in, card_out, card_in]),
            ("refused before the card came", ["01:error:1:4"], [card_in]),
            ("no answer: gone, reopened, back", [PASS, "01:silence::1"],
             [card_in, gone, back, card_in]),
            ("opened again but still silent is not back",
             [PASS, "01:silence::2"], [card_in, gone, back, card_in]),
        ]
        for what, faults, expected in cases:
            with self.subTest(what):
                args = [a for f in faults for a in ("--fault", f)]
                r = self.open(self.start(*args))
                seen = list(r.events(timeout=QUIET))
                self.assertEvents(seen, expected)
                for e in seen:
                    if e.kind == velkar.READER_GONE:
                        self.assertIsInstance(e.error, velkar.NoResponse)
                        self.assertEqual(e.error.function, "rf_card")
                # Every fault was used up during the iteration: a poll now
                # is answered.
                self.assertEqual(r.card(), SERIAL)
                self.assertFalse(r.closed)

    def test_the_reader_stopped_and_started_again_on_its_link(self):
        with tempfile.TemporaryDirectory() as scratch:
            link = os.path.join(scratch, "reader")
            first = self.start("--link", link)
            events = velkar.watch(link, library=LIBRARY, timeout=HANG)
            seen = [next(events)]
            first.stop()  # the reader and its link are gone
            seen.append(next(events))
            second = self.start("--link", link)
            seen += [next(events), next(events)]
            self.assertEvents(seen, [(velkar.CARD_IN, SERIAL), (velkar.READER_GONE, None),
                                     (velkar.READER_BACK, None), (velkar.CARD_IN, SERIAL)])
            self.assertIn(seen[1].error.code, (velkar.NO_RESPONSE, velkar.WRITE_ERROR))
            # Closing the iterator closes its Reader: the device opens again.
            events.close()
            self.open(second).close()

    def test_the_back_off_doubles_up_to_its_bound_and_starts_over(self):
        with tempfile.TemporaryDirectory() as scratch:
            link = os.path.join(scratch, "reader")
            sims = [self.start("--link", link)]
            r = self.open(link)
            retries = []
            # What happens during the wait before try N to reopen: the reader
            # is back before the ninth try; the first try after the second
            # loss ends it all.
            plan = {8: lambda: sims.append(self.start("--link", link)), 9: r.close}

            def pause(seconds, deadline):
                # Instead of waiting: the polls' waits pass at once, the
                # waits between tries are noted.
                if seconds != velkar.POLL_INTERVAL:
                    retries.append(seconds)
                    plan.pop(len(retries), lambda: None)()
                return True

            r._pause = pause
            events = r.events()
            seen = [next(events)]
            sims[0].stop()  # the reader and its link are gone
            seen += [next(events), next(events), next(events)]
            sims[1].stop()
            seen += list(events)
        gone, back = (velkar.READER_GONE, None), (velkar.READER_BACK, None)
        card_in = (velkar.CARD_IN, SERIAL)
        self.assertEvents(seen, [card_in, gone, back, card_in, gone])
        self.assertEqual(retries, [0.25, 0.5, 1.0, 2.0, 4.0, 4.0, 4.0, 4.0, 0.25])
        self.assertEqual((velkar.FIRST_RETRY, velkar.LONGEST_RETRY), (0.25, 4.0))

    def test_a_bare_handle_is_gone_for_good_and_closing_ends_the_iteration(self):
        bare = velkar.Reader(0x7FFFFFF0, LIBRARY)
        self.addCleanup(bare.close)
        seen = list(bare.events(timeout=HANG))
        self.assertEvents(seen, [(velkar.READER_GONE, None)])
        self.assertIsInstance(seen[0].error, velkar.WriteError)
        with self.assertRaises(ValueError):
            bare.reopen()
        # Closed from another thread while iterating: the iteration ends.
        r = self.open(self.start())
        self.later(0.5, r.close)
        started = time.monotonic()
        self.assertEvents(list(r.events()), [(velkar.CARD_IN, SERIAL)])
        self.assertLess(time.monotonic() - started, HANG)
        with self.assertRaises(velkar.OpenError):
            r.events()


class ScriptedCardsTest(unittest.TestCase):
    """What the simulator's one card cannot show: another card answering
    where one was. rf_card's answers come from a script."""

    class Cards:
        def __init__(self, answers):
            self.answers = list(answers)
            self.modes = []

        def rf_card(self, handle, mode, serial):
            self.modes.append(mode)
            code, value = self.answers.pop(0)
            serial._obj.value = value
            return code

        def rf_exit(self, handle):
            return 1

    def test_another_card_is_the_first_one_out_and_itself_in(self):
        ok, fail = velkar.OK, velkar.FAIL
        # The last answer ends it: a bare handle's reader is gone for good.
        cards = self.Cards([(ok, 1), (ok, 1), (ok, 2), (fail, 0), (ok, 2),
                            (velkar.WRITE_ERROR, 0)])
        r = velkar.Reader(0x7FFFFFF0, LIBRARY)
        r._lib = cards
        r._pause = lambda seconds, deadline: True
        seen = list(r.events())
        r.close()
        self.assertEqual([(e.kind, e.serial) for e in seen],
                         [(velkar.CARD_IN, 1), (velkar.CARD_OUT, 1), (velkar.CARD_IN, 2),
                          (velkar.READER_GONE, None)])
        self.assertEqual(cards.modes, [velkar.REQUEST_ALL] * 6)


if __name__ == "__main__":
    unittest.main()
