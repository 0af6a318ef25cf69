// The card library: images of the field's tools' formats against the card
// they describe (built here from the fixtures' rule), a dump from a
// simulator started with that card, partial images and their gaps, errors
// that name file and line but never a key, access conditions, key files,
// and a restore under its safety rules.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;
using Velkar;

internal static partial class ReaderTests
{
    private static string simPath;

    private static string Fixture(string name)
    {
        string root = Path.GetDirectoryName(Path.GetDirectoryName(Path.GetFullPath(exportsPath)));
        return Path.Combine(root, "tests", "cli", "fixtures", name);
    }

    // The card of tests/cli/fixtures (make_fixtures.py): serial DE AD BE EF,
    // data block b byte i is (7b + i) mod 256, each trailer key A
    // A0A1A2A3A4A5, access bytes FF078069, key B B0B1B2B3B4 and the sector.
    private static byte[] FixtureCard(bool fourK)
    {
        int blocks = fourK ? 256 : 64;
        var card = new byte[blocks * 16];
        for (int b = 0; b < blocks; b++)
        {
            int sector = b < 128 ? b / 4 : 32 + (b - 128) / 16;
            bool trailer = b < 128 ? b % 4 == 3 : (b - 128) % 16 == 15;
            byte[] data;
            if (b == 0)
                data = Hex("DEADBEEF22" + (fourK ? "180200" : "080400") + "6263646566676869");
            else if (trailer)
                data = Hex("A0A1A2A3A4A5FF078069B0B1B2B3B4" + sector.ToString("X2"));
            else
                data = Enumerable.Range(0, 16).Select(i => (byte)((7 * b + i) & 0xFF)).ToArray();
            Array.Copy(data, 0, card, b * 16, 16);
        }
        return card;
    }

    private static byte[] Hex(string text)
    {
        return Enumerable.Range(0, text.Length / 2)
                         .Select(i => Convert.ToByte(text.Substring(2 * i, 2), 16))
                         .ToArray();
    }

    private static byte[] Block(byte[] card, int block)
    {
        return card.Skip(16 * block).Take(16).ToArray();
    }

    // A velkar-sim of its own for a test that needs a card of its choosing.
    private sealed class Sim : IDisposable
    {
        private readonly Process process;

        internal Sim(params string[] args)
        {
            var info = new ProcessStartInfo(simPath, string.Join(" ", args.Select(a => "\"" + a + "\"")))
            {
                RedirectStandardOutput = true,
                UseShellExecute = false,
            };
            process = Process.Start(info);
            var line = process.StandardOutput.ReadLineAsync();
            if (!line.Wait(Hang) || string.IsNullOrEmpty(line.Result))
            {
                Dispose();
                throw new Exception("velkar-sim printed no device path");
            }
            Device = line.Result.Trim();
        }

        internal string Device { get; private set; }

        public void Dispose()
        {
            if (!process.HasExited)
            {
                using (var kill = Process.Start(new ProcessStartInfo("kill", "-TERM " + process.Id)
                       { UseShellExecute = false }))
                    kill.WaitForExit();
                if (!process.WaitForExit((int)Hang.TotalMilliseconds)) process.Kill();
            }
            process.Dispose();
        }
    }

    private static string TempDir()
    {
        string dir = Path.Combine(Path.GetTempPath(), "velkar-dotnet-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(dir);
        return dir;
    }

    private static void AnNfcImageIsTheCardItDescribes()
    {
        string dir = TempDir();
        try
        {
            foreach (bool fourK in new[] { false, true })
            {
                string name = fourK ? "card-4k.nfc" : "card-1k.nfc";
                byte[] card = FixtureCard(fourK);
                using (CardImage image = CardImage.Load(Fixture(name)))
                {
                    Equal("flipper", image.Format, name + ": format by the extension");
                    Equal(fourK ? 4 : 1, image.SizeKib, name + ": size");
                    Equal(card.Length / 16, image.BlockCount, name + ": blocks");
                    True(image.Complete, name + ": complete");
                    Equal(0, image.Gaps.Length, name + ": no gaps");
                    Equal(0xEFBEADDEu, image.Card.Serial, name + ": serial as rf_card gives it");
                    Equal((byte)(fourK ? 0x18 : 0x08), image.Card.AnswerByte, name + ": answer byte");
                    Bytes(Block(card, 4), image.Blocks[4], name + ": block 4");
                    Bytes(Hex("A0A1A2A3A4A5"), image.Keys[5].KeyA, name + ": key A of sector 5");
                    Bytes(Hex("B0B1B2B3B405"), image.Keys[5].KeyB, name + ": key B of sector 5");

                    string raw = Path.Combine(dir, fourK ? "card4.bin" : "card1.bin");
                    image.Save(raw, "raw");
                    Bytes(card, File.ReadAllBytes(raw), name + ": saved as raw, the card");
                    Equal("600", ReadMode(raw), name + ": an image holds keys: its owner's only");
                    var again = Throws<VelkarException>(() => image.Save(raw, "raw"), name + ": not over a file");
                    Equal(ResultCodes.ImageFile, again.Code, name + ": a file that exists: code");
                    image.Save(raw, "raw", overwrite: true);
                    // And back from raw, through the format: the same card.
                    using (CardImage read = CardImage.Load(raw))
                    using (CardImage back = CardImage.Decode(read.Encode("flipper"), "flipper"))
                        Bytes(card, back.Encode("raw"), name + ": raw to .nfc and back");
                }
            }
        }
        finally
        {
            Directory.Delete(dir, true);
        }
    }

    // The card itself: a simulator started with the fixture's card saved as
    // raw, dumped with the keys the .nfc image knows.
    private static void ADumpIsTheCardTheImageDescribes()
    {
        string dir = TempDir();
        try
        {
            foreach (bool fourK in new[] { false, true })
            {
                string name = fourK ? "card-4k.nfc" : "card-1k.nfc";
                byte[] card = FixtureCard(fourK);
                string raw = Path.Combine(dir, "card.bin");
                using (CardImage image = CardImage.Load(Fixture(name)))
                {
                    image.Save(raw, "raw", overwrite: true);
                    var sectors = new List<DumpSector>();
                    using (var sim = new Sim("--card", raw))
                    using (var r = Reader.Open(sim.Device, 9600))
                    using (CardImage dumped = r.Dump(image.KnownKeys(), new DumpOptions
                           {
                               Progress = s => { sectors.Add(s); return true; },
                           }))
                    {
                        True(dumped.Complete, name + ": the dump is complete: " +
                                                  string.Join("; ", dumped.Gaps));
                        Bytes(card, dumped.Encode("raw"), name + ": the dump is the card");
                        Bytes(image.Encode("raw"), dumped.Encode("raw"), name + ": and the image");
                        Equal(image.SectorCount, sectors.Count, name + ": progress for each sector");
                        True(sectors.Select(s => s.Sector).SequenceEqual(Enumerable.Range(0, sectors.Count)),
                             name + ": the sectors in order");
                        True(sectors.All(s => s.OpenedWith.HasValue && s.Unread.Length == 0),
                             name + ": every sector opened and read");
                    }
                }
            }
            // A dump that stops where Progress says so keeps what it read.
            string plain = Path.Combine(dir, "stop.bin");
            File.WriteAllBytes(plain, FixtureCard(false));
            using (CardImage image = CardImage.Load(Fixture("card-1k.nfc")))
            using (var sim = new Sim("--card", plain))
            using (var r = Reader.Open(sim.Device, 9600))
            {
                var e = Throws<DumpException>(
                    () => r.Dump(image.KnownKeys(), new DumpOptions { Progress = s => s.Sector < 1 }),
                    "a dump stopped after sector 1");
                Equal(ResultCodes.CardStopped, e.Code, "stopped: code");
                using (CardImage part = e.Image)
                {
                    Bytes(Block(FixtureCard(false), 4), part.Blocks[4], "sector 1 was read");
                    Equal(null, part.Blocks[8], "sector 2 was not");
                }
            }
        }
        finally
        {
            Directory.Delete(dir, true);
        }
    }

    private static string ReadMode(string path)
    {
        var info = new ProcessStartInfo("stat", "-c %a \"" + path + "\"")
        {
            RedirectStandardOutput = true,
            UseShellExecute = false,
        };
        using (var p = Process.Start(info))
        {
            string mode = p.StandardOutput.ReadToEnd().Trim();
            p.WaitForExit();
            return mode;
        }
    }

    private static void PartialImagesKeepTheirGaps()
    {
        byte[] card = FixtureCard(false);
        // Block 5 not read, key B of sector 2 unknown, the access bytes of
        // sector 3 unknown; the .mct leaves sector 7 out as well.
        foreach (string name in new[] { "partial-1k.nfc", "partial-1k.mct" })
        {
            using (CardImage image = CardImage.Load(Fixture(name)))
            {
                False(image.Complete, name + ": not complete");
                byte[][] blocks = image.Blocks;
                SectorKeys[] keys = image.Keys;
                Equal(null, blocks[5], name + ": block 5 unknown");
                Bytes(Block(card, 4), blocks[4], name + ": block 4 known");
                Bytes(Hex("A0A1A2A3A4A5"), keys[2].KeyA, name + ": key A of sector 2");
                Equal(null, keys[2].KeyB, name + ": key B of sector 2 unknown");
                Equal(null, blocks[15], name + ": the trailer whose access bytes are unknown");
                Bytes(Hex("B0B1B2B3B401"), keys[1].KeyB, name + ": key B of sector 1");
                bool noSeven = name.EndsWith(".mct");
                Equal(noSeven, blocks[28] == null, name + ": sector 7's block 28");
                Equal(noSeven, keys[7].KeyA == null, name + ": sector 7's key A");
                string[] gaps = image.Gaps;
                True(gaps.Any(g => g.Contains("sector 1")) && gaps.Any(g => g.Contains("sector 2")) &&
                         gaps.Any(g => g.Contains("sector 3")),
                     name + ": gaps of sectors 1, 2 and 3: " + string.Join("; ", gaps));
                Equal(noSeven ? 4 : 3, gaps.Length, name + ": one gap line a sector");

                // No zeros where data was unknown: raw refuses, naming the gaps.
                var e = Throws<VelkarException>(() => image.Encode("raw"), name + ": to raw");
                Equal(ResultCodes.ImageGaps, e.Code, name + ": to raw: code");
                True(e.Message.Contains("sector 1"), name + ": to raw names the gaps: " + e.Message);
                byte[] filled = image.Encode("raw", fill: 0xEE);
                Bytes(Enumerable.Repeat((byte)0xEE, 16).ToArray(), Block(filled, 5),
                      name + ": the fill byte where block 5 was");
                Bytes(Block(card, 6), Block(filled, 6), name + ": block 6 as it was");

                // A format that marks unknowns keeps them.
                foreach (string format in new[] { "flipper", "mct", "json" })
                {
                    using (CardImage back = CardImage.Decode(image.Encode(format), format))
                    {
                        string what = name + " through " + format;
                        Equal(null, back.Blocks[5], what + ": block 5 still unknown");
                        Equal(null, back.Keys[2].KeyB, what + ": key B of sector 2 still unknown");
                        Equal(null, back.Blocks[15], what + ": trailer 15 still unknown");
                        Bytes(filled, back.Encode("raw", fill: 0xEE), what + ": the rest the same");
                    }
                }
            }
        }
    }

    private static void False(bool condition, string what)
    {
        True(!condition, what);
    }

    private static void ErrorsNameFileAndLineNeverAKey()
    {
        string dir = TempDir();
        try
        {
            string[] nfc = File.ReadAllLines(Fixture("card-1k.nfc"));
            int trailer = Array.FindIndex(nfc, l => l.StartsWith("Block 7:"));
            // A key no fixture has, so that a message showing it is caught.
            const string Secret = "5EC2E75EC2E7";
            var bad = (string[])nfc.Clone();
            bad[trailer] = "Block 7: 5E C2 E7 5E C2 E7 FF 07 80 69 B0 B1 B2 B3 ZZ 01";
            var shortBlock = (string[])nfc.Clone();
            shortBlock[trailer] = "Block 7: 5E C2 E7 5E C2 E7 FF 07";
            // file name, contents, the line the message must name
            var cases = new[]
            {
                Tuple.Create("bad-byte.nfc", string.Join("\n", bad) + "\n", trailer + 1),
                Tuple.Create("short.nfc", string.Join("\n", shortBlock) + "\n", trailer + 1),
                Tuple.Create("bad.eml", "deadbeef220804006263646566676869\n" + Secret + "xx\n", 2),
            };
            foreach (var c in cases)
            {
                string path = Path.Combine(dir, c.Item1);
                File.WriteAllText(path, c.Item2);
                var e = Throws<VelkarException>(() => CardImage.Load(path), c.Item1);
                Equal(ResultCodes.ImageBad, e.Code, c.Item1 + ": code");
                True(e.Message.Contains(c.Item1), c.Item1 + ": names the file: " + e.Message);
                True(e.Message.Contains("line " + c.Item3), c.Item1 + ": names line " + c.Item3 + ": " +
                                                                  e.Message);
                NoKey(e.Message, Secret, c.Item1);
            }
            var missing = Throws<VelkarException>(() => CardImage.Load(Path.Combine(dir, "none.nfc")),
                                                  "a missing file");
            Equal(ResultCodes.ImageFile, missing.Code, "a missing file: code");
            True(missing.Message.Contains("none.nfc"), "a missing file is named: " + missing.Message);
            var unknown = Throws<VelkarException>(() => CardImage.Load(Fixture("card-1k.nfc"), "nope"),
                                                  "a format no one has");
            Equal(ResultCodes.ImageBad, unknown.Code, "an unknown format: code");

            // Key files: a line with no key, and one with more after the key.
            string dic = Path.Combine(dir, "keys.dic");
            File.WriteAllText(dic, "# mine\n" + Secret + "\n\n" + Secret.Substring(0, 9) + "\n");
            var k = Throws<VelkarException>(() => KeyFile.Load(dic), "a line without a key");
            True(k.Message.Contains("keys.dic") && k.Message.Contains("line 4"),
                 "a key file's error names file and line: " + k.Message);
            NoKey(k.Message, Secret.Substring(0, 9), "a key file's error");
            File.WriteAllText(dic, Secret + "BEEF trailing\n");
            var notes = new List<string>();
            CardKey[] one = KeyFile.Load(dic, notes.Add);
            Equal(1, one.Length, "the key before what follows it");
            Bytes(Hex(Secret), one[0].Key, "its first 12 hex digits");
            Equal(1, notes.Count, "a note on the line with more");
            True(notes[0].Contains("line 1"), "the note names the line: " + notes[0]);
            NoKey(notes[0], Secret, "the note");
        }
        finally
        {
            Directory.Delete(dir, true);
        }
    }

    private static void NoKey(string message, string key, string what)
    {
        string spaced = string.Join(" ", Enumerable.Range(0, key.Length / 2).Select(i => key.Substring(2 * i, 2)));
        True(message.IndexOf(key, StringComparison.OrdinalIgnoreCase) < 0 &&
                 message.IndexOf(spaced, StringComparison.OrdinalIgnoreCase) < 0,
             what + ": the message shows a key: " + message);
    }

    private static void KeyFilesOfTheFieldsTools()
    {
        byte[] card = FixtureCard(false);
        CardKey[] binary = KeyFile.Load(Fixture("hf-mf-DEADBEEF-key.bin"));
        Equal(32, binary.Length, "proxmark3's binary key file: every key A, then every key B");
        for (int s = 0; s < 16; s++)
        {
            Bytes(Block(card, 4 * s + 3).Take(6).ToArray(), binary[s].Key, "key A of sector " + s);
            Equal((int?)s, binary[s].Sector, "key A marked with its sector " + s);
            Bytes(Block(card, 4 * s + 3).Skip(10).ToArray(), binary[16 + s].Key, "key B of sector " + s);
            Equal((int?)s, binary[16 + s].Sector, "key B marked with its sector " + s);
        }
        CardKey[] dictionary = KeyFile.Parse(File.ReadAllBytes(Fixture("keys.dic")), "keys.dic");
        Equal(18, dictionary.Length, "a dictionary with comments and a note after a key");
        Bytes(Hex("A0A1A2A3A4A5"), dictionary[1].Key, "the key before its note");
        Equal((int?)null, dictionary[1].Sector, "a dictionary's key is for every sector");
    }

    private static void AccessConditions()
    {
        Bytes(new byte[] { 0xFF, 0x07, 0x80 }, Access.Encode(0, 0, 0, 1), "the transport configuration");
        var decoded = Access.Decode(Hex("A0A1A2A3A4A5FF078069B0B1B2B3B400"));
        True(decoded.SequenceEqual(new[] { 0, 0, 0, 1 }), "decoded from a trailer: " +
                                                           string.Join(",", decoded));
        var rng = new Random(7);
        for (int i = 0; i < 32; i++)
        {
            int[] bits = Enumerable.Range(0, 4).Select(_ => rng.Next(8)).ToArray();
            True(Access.Decode(Access.Encode(bits)).SequenceEqual(bits),
                 "round trip of " + string.Join(",", bits));
        }
        var e = Throws<VelkarException>(() => Access.Decode(new byte[] { 0xFF, 0x07, 0x81 }),
                                        "a bit beside the wrong inverse");
        Equal(ResultCodes.ImageBad, e.Code, "a locking trailer: code");
        for (int bits = 0; bits < 8; bits++)
        {
            foreach (bool trailer in new[] { false, true })
            {
                // Trailer conditions 110 and 111 allow the same (access bits
                // readable, nothing else): the words give one of them back.
                string words = Access.Words(bits, trailer);
                int parsed = Access.Parse(words, trailer);
                Equal(words, Access.Words(parsed, trailer), "the words of " + bits + " read back");
                if (!trailer || bits < 6) Equal(bits, parsed, "the condition of " + words);
            }
        }
        Equal("read=AB write=AB increment=AB decrement=AB", Access.Words(0, false), "data block, 000");
        Throws<ArgumentOutOfRangeException>(() => Access.Encode(0, 0, 8, 1), "a condition of 8");
        Throws<VelkarException>(() => Access.Parse("read=AB", false), "words missing");
    }

    private static void RestoreWritesDataUnderTheSafetyRules()
    {
        string dir = TempDir();
        try
        {
            byte[] card = FixtureCard(false);
            string raw = Path.Combine(dir, "card.bin");
            File.WriteAllBytes(raw, card);
            using (CardImage image = CardImage.Load(Fixture("card-1k.nfc")))
            using (var sim = new Sim("--card", raw))
            using (var r = Reader.Open(sim.Device, 9600))
            {
                var keys = image.KnownKeys();
                // The card drifts from the image in block 9.
                Spoil(r);

                RestoreResult dry = r.Restore(image, new RestoreOptions { DryRun = true, Keys = keys });
                True(dry.Succeeded, "the dry run compared: " + dry.Message);
                True(dry.Differs, "the dry run finds block 9");
                True(dry.Events.Any(ev => ev.Kind == RestoreEventKind.Would && ev.Block == 9),
                     "block 9 would be written");
                False(dry.Events.Any(ev => ev.Kind == RestoreEventKind.Written), "nothing written");
                Bytes(new byte[16], DumpBlock(r, 9, keys), "the dry run left block 9");

                var seen = new List<RestoreEvent>();
                RestoreResult done = r.Restore(image, new RestoreOptions
                {
                    Keys = keys,
                    Progress = ev => { seen.Add(ev); return true; },
                });
                True(done.Succeeded, "restored: " + done.Message);
                Equal(done.Events.Length, seen.Count, "every event to Progress too");
                var written = done.Events.Where(ev => ev.Kind == RestoreEventKind.Written).ToList();
                Equal(1, written.Count, "one block written: " + string.Join("; ", done.Events.Select(x => x.ToString())));
                Equal((int?)9, written[0].Block, "block 9");
                False(done.Events.Any(ev => ev.Block == 0 && ev.Kind == RestoreEventKind.Written),
                      "block 0 left alone by default");
                Bytes(Block(card, 9), DumpBlock(r, 9, keys), "block 9 is the image's again");

                // A trailer that would lock its sector is refused before the
                // card is touched.
                image.SetBlock(7, Hex("A0A1A2A3A4A5FF078169B0B1B2B3B401"));
                Spoil(r);
                var refused = Throws<VelkarException>(
                    () => r.Restore(image, new RestoreOptions { Keys = keys, Trailers = true }),
                    "an image with a locking trailer");
                Equal(ResultCodes.ImageBad, refused.Code, "refused: code");
                Bytes(new byte[16], DumpBlock(r, 9, keys), "nothing written before the refusal");
            }
        }
        finally
        {
            Directory.Delete(dir, true);
        }
    }

    private static void DumpAndRestoreWithNoCard()
    {
        using (var r = Open())
        using (CardImage image = CardImage.Load(Fixture("card-1k.nfc")))
        {
            Signal("USR2");  // the field is empty
            try
            {
                var dump = Throws<VelkarException>(() => r.Dump(Transport), "a dump with no card");
                False(dump is DumpException, "nothing was read: no image to hand back");
                Equal(ResultCodes.Fail, dump.Code, "the card was not taken up");
                // RF_FAIL, as a restore where some blocks failed: nothing written.
                RestoreResult restore = r.Restore(image);
                Equal(ResultCodes.Fail, restore.Code, "the card was not taken up: " + restore.Message);
                False(restore.Succeeded, "not restored");
                False(restore.Events.Any(e => e.Kind == RestoreEventKind.Written),
                      "nothing written: " + string.Join("; ", restore.Events.Select(e => e.ToString())));
                True(restore.Message.Length > 0, "the library says why");
            }
            finally
            {
                Signal("USR1");
            }
            Throws<ArgumentNullException>(() => r.Restore(null), "no image");
            var empty = new CardImage(1);
            empty.Dispose();
            Throws<ObjectDisposedException>(() => r.Restore(empty), "a freed image");
        }
    }

    // Block 9 of the fixture's card written with zeros.
    private static void Spoil(Reader r)
    {
        r.Card();
        r.LoadKey(Reader.KeyA, 2, Hex("A0A1A2A3A4A5"));
        r.Authentication(Reader.KeyA, 2);
        r.Write(9, new byte[16]);
    }

    // One block read with the keys given, as a program would check it.
    private static byte[] DumpBlock(Reader r, int block, CardKey[] keys)
    {
        using (CardImage now = r.Dump(keys)) return now.Blocks[block];
    }
}
