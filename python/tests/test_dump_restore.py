"""Reader.dump and Reader.restore of a whole card, against velkar-sim on a
real pty whose card is the one the image fixtures describe (test_card's
card()). Every test that writes starts the simulator with --save and reads
the card's memory it leaves behind, so that "nothing written" is checked
on the card itself, not on what the library reports.

Run by run.py, which sets LIBRARY and SIM as for test_velkar.
"""

import concurrent.futures
import os
import signal
import tempfile
import time
import unittest

import velkar
from simulator import Simulator
from test_card import KEY_A, card, fixture

LIBRARY = None
SIM = None

KEY_B4 = bytes.fromhex("C0C1C2C3C4C5")
NEW_DATA = bytes(range(0x40, 0x50))
# A card that is not the fixtures' one (its check byte fits its serial).
OTHER_BLOCK0 = bytes.fromhex("0102030404") + bytes(11)
# Sector 2 with keys the fixtures do not know: no key given opens it.
CLOSED_SECTOR_2 = "2:112233445566:FF078069:665544332211"
CLOSED_TRAILER_2 = bytes.fromhex("112233445566FF078069665544332211")
# A bound against a hang, never a measure: a loaded 2-core machine.
HANG = 240


def image():
    """The fixtures' 1 KiB card as the .nfc fixture holds it."""
    return velkar.CardImage.load(fixture("card-1k.nfc"), library=LIBRARY)


def kinds(events, kind):
    """The blocks of the events of `kind`, in order."""
    return [e.block for e in events if e.kind == kind]


class CardOnSim(unittest.TestCase):
    """A test with a velkar-sim of its own, started with a card image."""

    def setUp(self):
        if SIM is None:
            self.skipTest("no simulator given")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def start(self, memory, *args):
        """A Reader on a simulator whose card holds `memory`; the card's
        memory when it stops is written to self.saved."""
        path = os.path.join(self.scratch, "card.bin")
        with open(path, "wb") as f:
            f.write(memory)
        self.saved = os.path.join(self.scratch, "saved.bin")
        if os.path.exists(self.saved):
            os.unlink(self.saved)
        self.sim = Simulator(SIM, "--card", path, "--save", self.saved, *args).start()
        self.addCleanup(self.sim.stop)
        self.reader = velkar.Reader.open(self.sim.device, library=LIBRARY)
        self.addCleanup(self.reader.close)
        return self.reader

    def memory_at_exit(self):
        """The card's blocks as the simulator left them."""
        self.reader.close()
        self.sim.stop()
        with open(self.saved, "rb") as f:
            memory = f.read()
        return [memory[i:i + 16] for i in range(0, len(memory), 16)]

    def empty_the_field(self):
        """Takes the card out and waits (bounded) until the reader says so."""
        self.sim.signal(signal.SIGUSR2)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.reader.request(velkar.REQUEST_ALL)
            except velkar.CommandFailed:
                return
            self.assertLess(time.monotonic(), deadline, "the card never left the field")


class DumpTest(CardOnSim):
    def test_a_dump_with_the_keys_the_image_knows_is_the_card(self):
        # (fixture, 4 KiB, the keys given): the image's own keys, the
        # fixtures' key file, and key A alone (key B is read from the
        # trailer, where these access bits show it).
        cases = [("card-1k.nfc", False, "the image", lambda known: known),
                 ("card-4k.nfc", True, "the image", lambda known: known),
                 ("card-1k.nfc", False, "keys.dic", lambda known: fixture("keys.dic")),
                 ("card-1k.nfc", False, "key A", lambda known: [KEY_A])]
        for name, four_k, given, keys in cases:
            with self.subTest(name, keys=given), \
                    velkar.CardImage.load(fixture(name), library=LIBRARY) as known:
                reader = self.start(known.encode("raw"))
                seen = []
                dumped = reader.dump(keys=keys(known), progress=seen.append)
                self.assertTrue(dumped.complete, dumped.gaps)
                self.assertEqual(dumped.blocks, card(four_k))
                self.assertEqual(dumped.encode("raw"), known.encode("raw"))
                self.assertEqual(dumped.keys, known.keys)
                self.assertEqual(dumped.card, known.card)
                self.assertEqual(dumped.size_kib, 4 if four_k else 1)
                sectors = 40 if four_k else 16
                self.assertEqual([s.sector for s in seen], list(range(sectors)))
                self.assertEqual([(s.opened, list(s.unread)) for s in seen],
                                 [(velkar.KEY_A, [])] * sectors)
                # 4 blocks a sector, and 16 from sector 32 of a 4 KiB card.
                self.assertEqual([(s.first_block, s.blocks) for s in seen],
                                 [(4 * n, 4) if n < 32 else (128 + 16 * (n - 32), 16)
                                  for n in range(sectors)])
                self.sim.stop()

    def test_a_sector_no_key_opens_keeps_its_gap(self):
        reader = self.start(b"".join(card()), "--sector", CLOSED_SECTOR_2)
        seen = []
        dumped = reader.dump(keys=[KEY_A], progress=seen.append)
        self.assertFalse(dumped.complete)
        self.assertEqual(dumped.gaps, ["sector 2: not read"])
        whole = card()
        self.assertEqual(dumped.blocks[8:12], [None] * 4)
        self.assertEqual(dumped.blocks[:8] + dumped.blocks[12:], whole[:8] + whole[12:])
        self.assertEqual(dumped.keys[2], velkar.SectorKeys(None, None))
        self.assertEqual(dumped.keys[3], velkar.SectorKeys(KEY_A, bytes.fromhex("B0B1B2B3B403")))
        self.assertEqual((seen[2].opened, [block for block, _ in seen[2].unread]),
                         (None, [8, 9, 10, 11]))
        self.assertTrue(all(why for _, why in seen[2].unread), seen[2].unread)
        # The gap stays a gap: refused as raw, kept as unknown in a .nfc.
        with self.assertRaises(velkar.ImageGapsError):
            dumped.encode("raw")
        again = velkar.CardImage.decode(dumped.encode("flipper"), "flipper", library=LIBRARY)
        self.assertEqual((again.blocks[9], again.keys[2]), (None, velkar.SectorKeys(None, None)))

    def test_a_dump_stopped_by_its_progress_keeps_what_it_read(self):
        def stop_after_1(sector):
            return sector.sector >= 1

        def raise_at_1(sector):
            if sector.sector >= 1:
                raise KeyError("from the callback")

        reader = self.start(b"".join(card()))
        with self.assertRaises(velkar.CardStopped) as caught:
            reader.dump(keys=[KEY_A], progress=stop_after_1)
        self.assertEqual(caught.exception.code, velkar.CARD_STOPPED)
        part = caught.exception.image
        self.assertIsNotNone(part)
        self.assertEqual(part.blocks[:8], card()[:8])
        self.assertEqual(part.blocks[8:], [None] * 56)
        # An exception of the callback's own stops it too and comes out as
        # it was raised.
        with self.assertRaisesRegex(KeyError, "from the callback"):
            reader.dump(keys=[KEY_A], progress=raise_at_1)
        # The reader is still of use after either.
        self.assertTrue(reader.dump(keys=[KEY_A]).complete)

    def test_a_silent_reader_or_an_empty_field(self):
        # (what, simulator arguments, error, whether the dump hands back an
        # image): a reader that stops answering once the card is taken up,
        # one silent from the start, and a reader with no card.
        cases = [("silent reads", ("--fault", "07:silence"), velkar.NoResponse, True),
                 ("silent reader", ("--fault", "any:silence"), velkar.NoResponse, False),
                 ("no card", (), velkar.CommandFailed, False)]
        changed = image()
        changed.set_block(9, NEW_DATA)
        for what, args, error, has_image in cases:
            with self.subTest(what):
                reader = self.start(b"".join(card()), *args)
                if what == "no card":
                    self.empty_the_field()
                with self.assertRaises(error) as caught:
                    reader.dump(keys=[KEY_A], retries=0)
                self.assertEqual(caught.exception.function, "rf_card_dump")
                if has_image:
                    self.assertEqual(caught.exception.image.blocks, [None] * 64)
                else:
                    self.assertIsNone(caught.exception.image)
                with self.assertRaises(error) as caught:
                    reader.restore(changed, keys=[KEY_A], retries=0)
                self.assertEqual(kinds(caught.exception.events, velkar.RESTORE_WRITTEN), [])
                self.assertEqual(self.memory_at_exit(), card())


def restore_on_a_card(folder, changed, options, sim_args=()):
    """Restores `changed` onto the fixtures' card on a simulator of its own
    (its files in `folder`): (the error raised or None, the events, the
    events progress saw, the card's memory afterwards)."""
    path = os.path.join(folder, "card.bin")
    saved = os.path.join(folder, "saved.bin")
    with open(path, "wb") as f:
        f.write(b"".join(card()))
    seen = []
    with Simulator(SIM, "--card", path, "--save", saved, *sim_args) as sim:
        with velkar.Reader.open(sim.device, library=LIBRARY) as reader:
            try:
                events = reader.restore(changed, progress=seen.append, **options)
                error = None
            except velkar.VelkarError as e:
                error, events = e, e.events
    with open(saved, "rb") as f:
        memory = f.read()
    return error, events, seen, [memory[i:i + 16] for i in range(0, len(memory), 16)]


class RestoreTest(CardOnSim):
    def test_the_safety_rules(self):
        whole = card()
        # Block 9 and the trailer of sector 4 (block 19, a new key B) differ
        # from the card in every image.
        new_trailer = KEY_A + bytes.fromhex("FF078069") + KEY_B4
        zero_trailer = KEY_A + bytes.fromhex("FF078069") + bytes(6)
        locking = KEY_A + bytes.fromhex("FF078169") + bytes.fromhex("B0B1B2B3B401")
        # (what, changes to the image, options, error, blocks written, the
        # card's blocks that change, an event kind that must be there, text
        # the error must hold)
        cases = [
            ("data blocks only by default, the image's own keys", {}, {"keys": ()}, None, [9],
             {9: NEW_DATA}, None, None),
            ("trailers too", {}, {"trailers": True}, None, [9, 19],
             {9: NEW_DATA, 19: new_trailer}, velkar.RESTORE_CHECKED, None),
            ("a dry run writes nothing", {}, {"trailers": True, "dry_run": True}, None, [], {},
             velkar.RESTORE_WOULD, None),
            ("a trailer that would lock its sector", {7: locking}, {"trailers": True},
             velkar.ImageError, [], {}, None, "block 7"),
            ("the same, without trailers: not looked at", {7: locking}, {}, None, [9],
             {9: NEW_DATA}, None, None),
            ("another card's image, strict", {0: OTHER_BLOCK0}, {"strict_serial": True},
             velkar.CommandFailed, [], {}, None, "01020304"),
            ("another card's image, not strict", {0: OTHER_BLOCK0}, {}, None, [9],
             {9: NEW_DATA}, velkar.RESTORE_SERIAL, None),
            ("a key of zeros: the card's kept", {19: zero_trailer}, {"trailers": True}, None,
             [9], {9: NEW_DATA}, velkar.RESTORE_KEPT_KEY, None),
            ("a key of zeros, written when told", {19: zero_trailer},
             {"trailers": True, "zero_keys": True}, None, [9, 19],
             {9: NEW_DATA, 19: zero_trailer}, None, None),
            ("a sector no key opens: the rest is written", {13: NEW_DATA}, {},
             velkar.CommandFailed, [13], {11: CLOSED_TRAILER_2, 13: NEW_DATA},
             velkar.RESTORE_FAILED, "failed"),
        ]
        # The card of that case keeps sector 2 closed to every key given.
        sim_args = {"a sector no key opens: the rest is written": ("--sector", CLOSED_SECTOR_2)}
        images = []
        for what, blocks, *_ in cases:
            changed = image()
            self.addCleanup(changed.close)
            changed.set_block(9, NEW_DATA)
            changed.set_block(19, new_trailer)
            for block, data in blocks.items():
                changed.set_block(block, data)
            images.append(changed)
        # Side by side, each on a simulator of its own: a restore opens every
        # sector, and the engine's first try in each fails (one failure pause
        # a sector), so one after the other they would take minutes.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = [pool.submit(restore_on_a_card, self.folder(i), changed,
                                dict({"keys": [KEY_A]}, **case[2]),
                                sim_args.get(case[0], ()))
                    for i, (case, changed) in enumerate(zip(cases, images))]
            results = [run.result(timeout=HANG) for run in runs]
        for case, (raised, events, seen, memory) in zip(cases, results):
            what, blocks, options, error, written, change, kind, says = case
            with self.subTest(what):
                if error is None:
                    self.assertIsNone(raised, "%s: %s" % (raised, events))
                else:
                    self.assertIsInstance(raised, error)
                    self.assertIn(says, str(raised))
                self.assertEqual(events, seen, "each event also to progress")
                self.assertEqual(kinds(events, velkar.RESTORE_WRITTEN), written, events)
                self.assertEqual(memory, [change.get(b, data) for b, data in enumerate(whole)])
                if kind is not None:
                    self.assertIn(kind, [e.kind for e in events])
                if options.get("dry_run"):
                    self.assertEqual(kinds(events, velkar.RESTORE_WOULD), [9, 19])

    def folder(self, index):
        path = os.path.join(self.scratch, "card%d" % index)
        os.mkdir(path)
        return path

    def test_a_restore_stopped_by_its_progress(self):
        changed = image()
        changed.set_block(9, NEW_DATA)
        changed.set_block(13, NEW_DATA)
        reader = self.start(b"".join(card()))
        with self.assertRaises(velkar.CardStopped) as caught:
            reader.restore(changed, progress=lambda e: e.kind == velkar.RESTORE_WRITTEN)
        events = caught.exception.events
        self.assertEqual(kinds(events, velkar.RESTORE_WRITTEN), [9])
        self.assertEqual(events[-1].kind, velkar.RESTORE_STOPPED)
        memory = self.memory_at_exit()
        self.assertEqual((memory[9], memory[13]), (NEW_DATA, card()[13]))

    def test_arguments_refused_before_the_card_is_touched(self):
        reader = self.start(b"".join(card()))
        closed = image()
        closed.close()
        with self.assertRaises(ValueError):
            reader.restore(closed)
        with self.assertRaises(ValueError):
            reader.restore(image(), keys=[b"\x00" * 5])
        with self.assertRaises(ValueError):
            reader.dump(size_kib=2)
        with self.assertRaises(velkar.CommandFailed):
            reader.dump(size_kib=4)  # the card says 1 KiB
        four_k = velkar.CardImage.load(fixture("card-4k.nfc"), library=LIBRARY)
        with self.assertRaises(velkar.CommandFailed) as caught:
            reader.restore(four_k)
        self.assertEqual(caught.exception.events, [])
        self.assertEqual(self.memory_at_exit(), card())


if __name__ == "__main__":
    unittest.main()
