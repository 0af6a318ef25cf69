"""Card images, key files and access bits from Python, through the
library's card functions, against the image fixtures of the tool's tests
(tests/cli/fixtures, written by make_fixtures.py from the other tools'
formats).

Run by run.py, which sets LIBRARY and SIM as for test_velkar.
"""

import os
import stat
import tempfile
import unittest

import velkar

LIBRARY = None
SIM = None

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli",
                        "fixtures")
KEY_A = bytes.fromhex("A0A1A2A3A4A5")


def card(four_k=False):
    """The card every fixture describes (make_fixtures.py's rule): serial
    DE AD BE EF, data block b byte i (7b + i) mod 256, trailers key A
    A0A1A2A3A4A5, access FF078069, key B B0B1B2B3B4<sector>."""
    out = []
    for b in range(256 if four_k else 64):
        trailer = b % 4 == 3 if b < 128 else (b - 128) % 16 == 15
        sector = b // 4 if b < 128 else 32 + (b - 128) // 16
        if b == 0:
            out.append(bytes.fromhex("DEADBEEF22" + ("180200" if four_k else "080400")
                                     + "6263646566676869"))
        elif trailer:
            out.append(bytes.fromhex("A0A1A2A3A4A5FF078069B0B1B2B3B4%02X" % sector))
        else:
            out.append(bytes((7 * b + i) & 0xFF for i in range(16)))
    return out


def fixture(name):
    return os.path.join(FIXTURES, name)


class ImageTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def test_each_format_of_the_card_saved_as_raw_is_the_card(self):
        cases = [("card-1k.nfc", False, "flipper"), ("card-4k.nfc", True, "flipper"),
                 ("card-1k.mct", False, "mct"), ("card-1k-pm3.json", False, "pm3"),
                 ("card-1k.eml", False, "eml")]
        for name, four_k, format in cases:
            with self.subTest(name):
                with velkar.CardImage.load(fixture(name), library=LIBRARY) as image:
                    self.assertEqual((image.format, image.size_kib, image.complete),
                                     (format, 4 if four_k else 1, True))
                    self.assertEqual(image.blocks, card(four_k))
                    self.assertEqual(image.gaps, [])
                    out = os.path.join(self.scratch, name + ".bin")
                    image.save(out, "raw")
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"".join(card(four_k)))
                # An image holds keys: only its owner may read the file.
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode) & 0o077, 0)
        image = velkar.CardImage.load(fixture("card-1k.nfc"), library=LIBRARY)
        self.assertEqual(image.keys[5], velkar.SectorKeys(KEY_A, bytes.fromhex("B0B1B2B3B405")))
        self.assertEqual(image.card, velkar.CardInfo(0xEFBEADDE, 4, 8))

    def test_raw_to_nfc_and_back_is_byte_exact(self):
        raw = b"".join(card())
        image = velkar.CardImage.decode(raw, "raw", library=LIBRARY)
        text = image.encode("flipper")
        self.assertIn(b"Filetype: Flipper NFC device", text)
        back = velkar.CardImage.decode(text, name="again.nfc", library=LIBRARY)
        self.assertEqual(back.encode("raw"), raw)

    def test_a_partial_image_keeps_its_gaps(self):
        # partial-1k.nfc: block 5 not read, key B of sector 2 unknown, the
        # access bytes of sector 3 unknown.
        image = velkar.CardImage.load(fixture("partial-1k.nfc"), library=LIBRARY)
        whole = card()
        self.assertFalse(image.complete)
        self.assertIsNone(image.blocks[5])
        self.assertEqual(image.keys[2], velkar.SectorKeys(KEY_A, None))
        self.assertIsNone(image.blocks[15])  # a trailer without its access bytes
        # Every other block as the card has it; the trailer of sector 2 with
        # zeros where its unknown key B stands.
        expected = list(whole)
        expected[11] = whole[11][:10] + bytes(6)
        self.assertEqual([b for i, b in enumerate(image.blocks) if i not in (5, 15)],
                         [b for i, b in enumerate(expected) if i not in (5, 15)])
        self.assertEqual(len(image.gaps), 3, image.gaps)
        # MCT leaves sector 7 out: its blocks and keys are unknown.
        mct = velkar.CardImage.load(fixture("partial-1k.mct"), library=LIBRARY)
        self.assertEqual(mct.blocks[28:32], [None] * 4)
        self.assertEqual(mct.keys[7], velkar.SectorKeys(None, None))
        # To a format that cannot mark them: refused, naming them, unless a
        # fill byte is given; to one that can, they stay.
        out = os.path.join(self.scratch, "partial.bin")
        with self.assertRaises(velkar.ImageGapsError) as caught:
            image.save(out, "raw")
        self.assertIn("sector 2", str(caught.exception))
        self.assertFalse(os.path.exists(out))
        image.save(out, "raw", fill=0xEE)
        with open(out, "rb") as f:
            self.assertEqual(f.read(16 * 6)[16 * 5:], b"\xee" * 16)
        again = velkar.CardImage.decode(image.encode("mct"), "mct", library=LIBRARY)
        self.assertEqual((again.blocks[5], again.keys[2].b), (None, None))

    def test_save_replaces_a_file_only_when_told(self):
        image = velkar.CardImage.load(fixture("card-1k.nfc"), library=LIBRARY)
        out = os.path.join(self.scratch, "there.bin")
        with open(out, "wb") as f:
            f.write(b"keep")
        with self.assertRaises(velkar.ImageFileError):
            image.save(out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        image.save(out, overwrite=True)
        self.assertEqual(os.path.getsize(out), 1024)

    def test_errors_name_the_file_and_line_and_never_a_key(self):
        key_text = "C0C1C2C3C4C5"
        with open(fixture("card-1k.nfc")) as f:
            lines = f.read().splitlines()
        at = next(i for i, line in enumerate(lines) if line.startswith("Block 7:"))
        lines[at] = "Block 7: %s FF 07 80 69 B0 B1 B2 B3 B4 Z1" % " ".join(
            key_text[i:i + 2] for i in range(0, 12, 2))
        bad_nfc = os.path.join(self.scratch, "bad.nfc")
        with open(bad_nfc, "w") as f:
            f.write("\n".join(lines) + "\n")
        bad_keys = os.path.join(self.scratch, "keys.dic")
        with open(bad_keys, "w") as f:
            f.write("# keys\n%s\n%sZZ\nnot a key %s\n" % (KEY_A.hex(), key_text[:8], key_text))
        cases = [
            (lambda: velkar.CardImage.load(bad_nfc, library=LIBRARY), velkar.ImageError,
             bad_nfc, "line %d" % (at + 1)),
            (lambda: velkar.load_keys(bad_keys, library=LIBRARY), velkar.ImageError, bad_keys,
             "line 3"),
            (lambda: velkar.CardImage.load(os.path.join(self.scratch, "none.nfc"),
                                           library=LIBRARY), velkar.ImageFileError, "none.nfc",
             None),
            (lambda: velkar.CardImage.load(bad_nfc, "nonesuch", library=LIBRARY),
             velkar.ImageError, "nonesuch", None),
        ]
        for call, cls, names, where in cases:
            with self.subTest(names):
                with self.assertRaises(cls) as caught:
                    call()
                text = str(caught.exception)
                self.assertIn(names, text)
                if where:
                    self.assertIn(where, text)
                for key in (key_text, key_text[:8], KEY_A.hex().upper()):
                    self.assertNotIn(key, text.upper().replace(" ", ""))

    def test_key_files(self):
        notes = []
        keys = velkar.load_keys(fixture("keys.dic"), notes, library=LIBRARY)
        self.assertEqual(keys[:2], [velkar.Key(b"\xff" * 6), velkar.Key(KEY_A)])
        self.assertTrue(notes)  # a line with a note after its key
        self.assertNotIn(KEY_A.hex().upper(), " ".join(notes).upper())
        binary = velkar.load_keys(fixture("hf-mf-DEADBEEF-key.bin"), library=LIBRARY)
        self.assertEqual(binary[0], velkar.Key(KEY_A, 0))
        self.assertEqual(binary[16 + 3], velkar.Key(bytes.fromhex("B0B1B2B3B403"), 3))


class AccessTest(unittest.TestCase):
    def test_decode_and_encode(self):
        # A new card's conditions, and the common "key B writes" ones.
        cases = [
            (bytes.fromhex("FF0780"), (0, 0, 0, 1)),
            (bytes.fromhex("7F0788"), (0, 0, 0, 3)),
        ]
        for raw, bits in cases:
            with self.subTest(raw.hex()):
                self.assertEqual(velkar.access.encode(*bits, library=LIBRARY), raw)
                decoded = velkar.access.decode(raw, library=LIBRARY)
                self.assertEqual(tuple(decoded), bits)
                self.assertEqual(velkar.access.encode(*decoded, library=LIBRARY), raw)
        trailer = card()[3]
        self.assertEqual(velkar.access.decode(trailer, library=LIBRARY),
                         velkar.access.decode(trailer[6:9], library=LIBRARY))
        every = [(a, b, c, d) for a in range(8) for b in (0, 7) for c in (3,) for d in range(8)]
        for bits in every:
            raw = velkar.access.encode(*bits, library=LIBRARY)
            self.assertEqual(tuple(velkar.access.decode(raw, library=LIBRARY)), bits)

    def test_bits_not_beside_their_inverse_are_refused(self):
        with self.assertRaises(velkar.ImageError):
            velkar.access.decode(bytes.fromhex("FF0781"), library=LIBRARY)
        with self.assertRaises(ValueError):
            velkar.access.decode(b"\xff\x07", library=LIBRARY)
        with self.assertRaises(ValueError):
            velkar.access.encode(0, 0, 8, 1, library=LIBRARY)

    def test_words_and_back(self):
        for trailer in (False, True):
            for bits in range(8):
                with self.subTest(trailer=trailer, bits=bits):
                    text = velkar.access.words(bits, trailer, library=LIBRARY)
                    self.assertTrue(text)
                    # Two trailer conditions may allow the same: the one
                    # parsed allows what the words say.
                    parsed = velkar.access.parse(text, trailer, library=LIBRARY)
                    self.assertEqual(velkar.access.words(parsed, trailer, library=LIBRARY), text)
                    if not trailer:
                        self.assertEqual(parsed, bits)
        with self.assertRaises(velkar.ImageError):
            velkar.access.parse("read=AB", library=LIBRARY)


if __name__ == "__main__":
    unittest.main()
