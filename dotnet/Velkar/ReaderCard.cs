// The whole card at once: Reader.Dump reads it into a CardImage and
// Reader.Restore writes an image onto it, as the velkar tool's dump and
// restore do, through the card library.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;

namespace Velkar
{
    /// <summary>What Reader.Dump did with one sector.</summary>
    public sealed class DumpSector
    {
        internal DumpSector(NativeMethods.DumpSector s)
        {
            Sector = s.sector;
            FirstBlock = s.first_block;
            BlockCount = s.blocks;
            OpenedWith = s.opened_type >= 0 ? (int?)s.opened_type : null;
            OpenedKey = s.opened_key >= 0 ? (int?)s.opened_key : null;
            KeyA = s.key_a >= 0 ? (int?)s.key_a : null;
            KeyB = s.key_b >= 0 ? (int?)s.key_b : null;
            KeyBFromTrailer = s.key_b == KeyFromTrailer;
            var unread = new List<int>();
            var why = new string[s.blocks];
            for (int i = 0; i < s.blocks && i < 16; i++)
            {
                why[i] = NativeMethods.Text(Slice(s.why, i));
                if (s.unread[i] != 0) unread.Add(s.first_block + i);
            }
            Unread = unread.ToArray();
            Why = why;
        }

        // rf_dump_sector.key_b when the card showed key B in the trailer.
        private const int KeyFromTrailer = -2;

        public int Sector { get; private set; }
        public int FirstBlock { get; private set; }
        public int BlockCount { get; private set; }
        /// <summary>Reader.KeyA or Reader.KeyB: the key type that opened the
        /// sector; null when none did.</summary>
        public int? OpenedWith { get; private set; }
        /// <summary>The index, in the keys given, of the key that opened it.</summary>
        public int? OpenedKey { get; private set; }
        /// <summary>The index of key A in the keys given, or null when unknown.</summary>
        public int? KeyA { get; private set; }
        /// <summary>The index of key B in the keys given, or null (also when
        /// the card showed it in the trailer: see KeyBFromTrailer).</summary>
        public int? KeyB { get; private set; }
        public bool KeyBFromTrailer { get; private set; }
        /// <summary>The blocks of the sector that were not read.</summary>
        public int[] Unread { get; private set; }
        /// <summary>Per block of the sector, why it was not read, else "".</summary>
        public string[] Why { get; private set; }

        private static byte[] Slice(byte[] texts, int index)
        {
            var one = new byte[NativeMethods.TextSize];
            Array.Copy(texts, index * NativeMethods.TextSize, one, 0, one.Length);
            return one;
        }
    }

    /// <summary>How Reader.Dump reads the card.</summary>
    public sealed class DumpOptions
    {
        /// <summary>1 or 4 (KiB) where the card's answer byte says nothing
        /// (an answer byte that says the other size fails); 0 takes the answer
        /// byte's only.</summary>
        public int SizeKib { get; set; }

        /// <summary>How often a missing or damaged answer is asked again, 0
        /// to 10 (the velkar tool's default: 3).</summary>
        public int Retries { get; set; } = 3;

        /// <summary>Called after each sector, in order; returning false stops
        /// the dump before the next sector.</summary>
        public Func<DumpSector, bool> Progress { get; set; }
    }

    /// <summary>The kinds of restore event.</summary>
    public enum RestoreEventKind
    {
        /// <summary>The block was written and read back as the image.</summary>
        Written = 1,
        /// <summary>The block already was as in the image.</summary>
        Same = 2,
        /// <summary>Block 0 compared equal and was not written.</summary>
        Unchanged = 3,
        /// <summary>The block was not written: Text says why, Code how.</summary>
        Failed = 4,
        /// <summary>The block is unknown in the image and was left as it is.</summary>
        Skipped = 5,
        /// <summary>The sector's key KeyType was kept as the card has it (the
        /// image's is zeros).</summary>
        KeptKey = 6,
        /// <summary>Dry run: the block differs; Text names the parts.</summary>
        Would = 7,
        /// <summary>A note for a person on Block.</summary>
        Note = 8,
        /// <summary>A trailer's new keys were checked (Text says how).</summary>
        Checked = 9,
        /// <summary>The image is of another card (Text).</summary>
        Serial = 10,
        /// <summary>Sector Sector is done.</summary>
        SectorDone = 11,
        /// <summary>The restore stopped at Block (Text says why).</summary>
        Stopped = 12,
    }

    /// <summary>One thing Reader.Restore did or found.</summary>
    public sealed class RestoreEvent
    {
        internal RestoreEvent(NativeMethods.RestoreEvent e)
        {
            Kind = (RestoreEventKind)e.kind;
            Block = e.block >= 0 ? (int?)e.block : null;
            Sector = e.sector >= 0 ? (int?)e.sector : null;
            KeyType = e.key_type >= 0 ? (int?)e.key_type : null;
            Code = e.code;
            Text = NativeMethods.Text(e.text);
        }

        public RestoreEventKind Kind { get; private set; }
        public int? Block { get; private set; }
        public int? Sector { get; private set; }
        /// <summary>Reader.KeyA or Reader.KeyB for KeptKey, else null.</summary>
        public int? KeyType { get; private set; }
        /// <summary>The result code a failure ended with, else 0.</summary>
        public int Code { get; private set; }
        /// <summary>Words for a person, "" when none.</summary>
        public string Text { get; private set; }

        public override string ToString()
        {
            return Kind + (Block.HasValue ? " block " + Block.Value : "") +
                   (Sector.HasValue ? " sector " + Sector.Value : "") +
                   (Text.Length > 0 ? ": " + Text : "");
        }
    }

    /// <summary>How Reader.Restore writes an image. By default only the data
    /// blocks are written: block 0 and the trailers are left as the card has
    /// them.</summary>
    public sealed class RestoreOptions
    {
        /// <summary>Keys to try besides the image's own (which come after).</summary>
        public CardKey[] Keys { get; set; }

        /// <summary>Also write the trailers, each after its sector's data, and
        /// compare block 0. A trailer is never written with a key the image
        /// does not know, nor (without ZeroKeys) with one of zeros: the card's
        /// key is kept where a key tried opens the sector, else the trailer is
        /// not written. An image with a trailer that would lock its sector is
        /// refused before the card is touched.</summary>
        public bool Trailers { get; set; }

        /// <summary>With Trailers: write an image key of 000000000000.</summary>
        public bool ZeroKeys { get; set; }

        /// <summary>Write block 0 too (a card that takes it); its check byte
        /// must match its serial number.</summary>
        public bool Block0 { get; set; }

        /// <summary>Authenticate and compare; write nothing.</summary>
        public bool DryRun { get; set; }

        /// <summary>Refuse an image of another card before anything is written.</summary>
        public bool StrictSerial { get; set; }

        /// <summary>As DumpOptions.Retries.</summary>
        public int Retries { get; set; } = 3;

        /// <summary>Called for each event, in order; returning false stops the
        /// restore before the next block.</summary>
        public Func<RestoreEvent, bool> Progress { get; set; }

        internal int Flags
        {
            get
            {
                return (Trailers ? 1 : 0) | (ZeroKeys ? 2 : 0) | (Block0 ? 4 : 0) | (DryRun ? 8 : 0) |
                       (StrictSerial ? 16 : 0);
            }
        }
    }

    /// <summary>What Reader.Restore did.</summary>
    public sealed class RestoreResult
    {
        internal RestoreResult(int code, string message, RestoreEvent[] events)
        {
            Code = code;
            Message = message;
            Events = events;
        }

        /// <summary>RF_OK: every block the options name written and verified
        /// (with DryRun: compared); RF_FAIL: some were not (see Events);
        /// RF_CARD_STOPPED: Progress asked to stop.</summary>
        public int Code { get; private set; }
        public bool Succeeded { get { return Code == ResultCodes.Ok; } }
        /// <summary>The library's one line on the result, "" on RF_OK.</summary>
        public string Message { get; private set; }
        public RestoreEvent[] Events { get; private set; }

        /// <summary>With DryRun: true when the card differs from the image.</summary>
        public bool Differs
        {
            get { return Events.Any(e => e.Kind == RestoreEventKind.Would); }
        }
    }

    /// <summary>A dump that ended early: the reader went silent, or Progress
    /// asked to stop. Image holds what was read before, the rest unknown.</summary>
    public sealed class DumpException : VelkarException
    {
        internal DumpException(int code, string message, CardImage image)
            : base(code, "rf_card_dump", message)
        {
            Image = image;
        }

        public CardImage Image { get; private set; }
    }

    public sealed partial class Reader
    {
        /// <summary>rf_card_dump: read the whole card in the field, opening
        /// each sector with the first of keys that fits (a key marked for the
        /// sector first, then keys that opened earlier sectors; key A, then
        /// key B, also learnt from the trailer where the card shows it). The
        /// image read, complete or not (Complete, Gaps). A reader that went
        /// silent, and a stop asked for by Progress, throw a DumpException
        /// with what was read before.</summary>
        public CardImage Dump(IEnumerable<CardKey> keys, DumpOptions options = null)
        {
            options = options ?? new DumpOptions();
            NativeMethods.Key[] table = CardKey.Table(keys == null ? null : keys.ToArray());
            Exception thrown = null;
            NativeMethods.DumpHook hook = null;
            if (options.Progress != null)
            {
                Func<DumpSector, bool> progress = options.Progress;
                hook = (context, sector, image) =>
                {
                    try
                    {
                        var s = (NativeMethods.DumpSector)Marshal.PtrToStructure(
                            sector, typeof(NativeMethods.DumpSector));
                        return progress(new DumpSector(s)) ? 0 : 1;
                    }
                    catch (Exception e)
                    {
                        thrown = e;  // kept and thrown once the library is back
                        return 1;
                    }
                };
            }
            var message = CardImage.Message();
            NativeMethods.ImageHandle handle;
            int code;
            lock (sync)
                code = NativeMethods.rf_card_dump(Live(), options.SizeKib, table, table.Length,
                                                  options.Retries, hook, IntPtr.Zero, out handle,
                                                  message);
            GC.KeepAlive(hook);
            if (thrown != null)
            {
                handle.Dispose();
                throw thrown;
            }
            bool read = code == ResultCodes.Ok || code == ResultCodes.Fail;
            if (read && !handle.IsInvalid) return new CardImage(handle);
            if (!read && !handle.IsInvalid)
                throw new DumpException(code, NativeMethods.Text(message), new CardImage(handle));
            handle.Dispose();
            throw new VelkarException(code, "rf_card_dump", NativeMethods.Text(message));
        }

        /// <summary>Dump with keys given as 6-byte arrays, for every sector.</summary>
        public CardImage Dump(params byte[][] keys)
        {
            return Dump(keys.Select(k => new CardKey(k)), null);
        }

        /// <summary>rf_card_restore: write image onto the card in the field,
        /// each block read back, under the rules of RestoreOptions. The card's
        /// size must be the image's; an image of another card is a Serial
        /// event (refused with StrictSerial). A refused image (nothing sent)
        /// and a reader that went silent throw a VelkarException.</summary>
        public RestoreResult Restore(CardImage image, RestoreOptions options = null)
        {
            if (image == null) throw new ArgumentNullException("image");
            options = options ?? new RestoreOptions();
            NativeMethods.Key[] table = CardKey.Table(options.Keys);
            var events = new List<RestoreEvent>();
            Func<RestoreEvent, bool> progress = options.Progress;
            Exception thrown = null;
            NativeMethods.RestoreHook hook = (context, pointer) =>
            {
                try
                {
                    var e = new RestoreEvent((NativeMethods.RestoreEvent)Marshal.PtrToStructure(
                        pointer, typeof(NativeMethods.RestoreEvent)));
                    events.Add(e);
                    return progress == null || progress(e) ? 0 : 1;
                }
                catch (Exception e)
                {
                    thrown = e;
                    return 1;
                }
            };
            var message = CardImage.Message();
            int code;
            lock (sync)
                code = NativeMethods.rf_card_restore(Live(), image.Handle, table, table.Length,
                                                     options.Retries, options.Flags, hook,
                                                     IntPtr.Zero, message);
            GC.KeepAlive(hook);
            if (thrown != null) throw thrown;
            string words = NativeMethods.Text(message);
            if (code == ResultCodes.Ok || code == ResultCodes.Fail || code == ResultCodes.CardStopped)
                return new RestoreResult(code, words, events.ToArray());
            throw new VelkarException(code, "rf_card_restore", words);
        }
    }
}
