// Card images: the blocks and keys of a card, each known or not, read from
// and written to the image files of velkar and of the field's other tools.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Velkar
{
    /// <summary>A sector's two keys as an image knows them: each 6 bytes, or
    /// null when unknown.</summary>
    public sealed class SectorKeys
    {
        internal SectorKeys(byte[] keyA, byte[] keyB)
        {
            KeyA = keyA;
            KeyB = keyB;
        }

        public byte[] KeyA { get; private set; }
        public byte[] KeyB { get; private set; }
    }

    /// <summary>The card's answers an image records: its serial number as
    /// rf_card gives it, rf_request's answer word and rf_select's answer byte.</summary>
    public sealed class CardIdentity
    {
        internal CardIdentity(uint serial, ushort answerWord, byte answerByte)
        {
            Serial = serial;
            AnswerWord = answerWord;
            AnswerByte = answerByte;
        }

        public uint Serial { get; private set; }
        public ushort AnswerWord { get; private set; }
        public byte AnswerByte { get; private set; }
    }

    /// <summary>A card image: every block's 16 bytes and every sector's key A
    /// and key B, each known or not. Made by Load, Decode, the constructor
    /// or Reader.Dump; Dispose frees it at once (else the finalizer does).
    ///
    /// Format names: "raw" (also "bin", "mfd", "dump"), "eml", "json"
    /// (velkar's; on reading, any JSON image by its content), "flipper"
    /// (also "nfc"), "mct", "pm3" (proxmark3 JSON) and "mct-json" (read
    /// only); null chooses by the file's extension. raw, eml and pm3 cannot
    /// mark an unknown byte: an image with gaps is written to them only with
    /// a fill byte. Errors are VelkarExceptions whose message names the file
    /// and the line or field at fault, never a key.</summary>
    public sealed class CardImage : IDisposable
    {
        public const int KeyA = Reader.KeyA;
        public const int KeyB = Reader.KeyB;

        private readonly NativeMethods.ImageHandle image;

        /// <summary>An image of a card of sizeKib (1: 16 sectors of 4 blocks;
        /// 4: 32 sectors of 4 and 8 of 16) with nothing known.</summary>
        public CardImage(int sizeKib)
        {
            if (sizeKib != 1 && sizeKib != 4)
                throw new ArgumentOutOfRangeException("sizeKib", sizeKib, "a card is of 1 or 4 KiB");
            image = NativeMethods.rf_image_new(sizeKib);
            if (image.IsInvalid) throw new OutOfMemoryException("rf_image_new");
        }

        internal CardImage(NativeMethods.ImageHandle image)
        {
            this.image = image;
        }

        /// <summary>rf_image_load: the image file at path, in format (null:
        /// by its extension, and a .json file by its content).</summary>
        public static CardImage Load(string path, string format = null)
        {
            if (path == null) throw new ArgumentNullException("path");
            Text(path, "path");
            Text(format, "format");
            var message = Message();
            NativeMethods.ImageHandle handle;
            int code = NativeMethods.rf_image_load(path, format, out handle, message);
            Check(code, "rf_image_load", message, handle);
            return new CardImage(handle);
        }

        /// <summary>rf_image_decode: as Load, from the bytes of a file; name
        /// stands for the file in messages and, with format null, gives the
        /// extension that chooses the format.</summary>
        public static CardImage Decode(byte[] bytes, string format = null, string name = null)
        {
            if (bytes == null) throw new ArgumentNullException("bytes");
            Text(format, "format");
            Text(name, "name");
            var message = Message();
            NativeMethods.ImageHandle handle;
            int code = NativeMethods.rf_image_decode(bytes, bytes.Length, format, name, out handle,
                                                     message);
            Check(code, "rf_image_decode", message, handle);
            return new CardImage(handle);
        }

        /// <summary>rf_image_save: write the image to path in format (null: by
        /// the extension), readable by its owner only (an image holds keys).
        /// fill null refuses an image with gaps in a format that cannot mark
        /// them (the message lists the gaps); a byte writes it in place of
        /// every unknown byte there. An existing file is replaced only when
        /// overwrite is true.</summary>
        public void Save(string path, string format = null, byte? fill = null, bool overwrite = false)
        {
            if (path == null) throw new ArgumentNullException("path");
            Text(path, "path");
            Text(format, "format");
            var message = Message();
            int code = NativeMethods.rf_image_save(Handle, path, format, fill.HasValue ? fill.Value : -1,
                                                   overwrite ? 1 : 0, message);
            Check(code, "rf_image_save", message, null);
        }

        /// <summary>rf_image_encode: the bytes of the image in format (null:
        /// velkar's JSON), fill as for Save.</summary>
        public byte[] Encode(string format = null, byte? fill = null)
        {
            Text(format, "format");
            int filler = fill.HasValue ? fill.Value : -1;
            var message = Message();
            int size = NativeMethods.rf_image_encode(Handle, format, filler, null, 0, message);
            Check(size < 0 ? size : ResultCodes.Ok, "rf_image_encode", message, null);
            var bytes = new byte[size];
            int again = NativeMethods.rf_image_encode(Handle, format, filler, bytes, bytes.Length, message);
            Check(again < 0 ? again : ResultCodes.Ok, "rf_image_encode", message, null);
            if (again != size)
                throw new InvalidOperationException("rf_image_encode gave " + again + " bytes, then " +
                                                    size);
            return bytes;
        }

        /// <summary>1 or 4 (KiB).</summary>
        public int SizeKib
        {
            get { return Geometry().Item1; }
        }

        /// <summary>64 or 256.</summary>
        public int BlockCount
        {
            get { return Geometry().Item2; }
        }

        /// <summary>16 or 40.</summary>
        public int SectorCount
        {
            get { return Geometry().Item3; }
        }

        /// <summary>Every block's 16 bytes, null where unknown; a copy. A
        /// trailer counts as known when its access bytes are; its key bytes
        /// are zeros where Keys says the key is unknown.</summary>
        public byte[][] Blocks
        {
            get
            {
                var blocks = new byte[BlockCount][];
                for (int b = 0; b < blocks.Length; b++) blocks[b] = GetBlock(b);
                return blocks;
            }
        }

        /// <summary>Block `block`'s 16 bytes, or null when unknown.</summary>
        public byte[] GetBlock(int block)
        {
            var data = new byte[16];
            int known = NativeMethods.rf_image_block(Handle, block, data);
            if (known < 0) throw new ArgumentOutOfRangeException("block", block, "no such block in the image");
            return known == 1 ? data : null;
        }

        /// <summary>Set block `block` to data (16 bytes), or mark it unknown
        /// with null. A trailer's keys become known as its bytes hold them
        /// (null: unknown too).</summary>
        public void SetBlock(int block, byte[] data)
        {
            if (data != null && data.Length != 16)
                throw new ArgumentException("data must be 16 bytes, not " + data.Length, "data");
            if (NativeMethods.rf_image_set_block(Handle, block, data) != ResultCodes.Ok)
                throw new ArgumentOutOfRangeException("block", block, "no such block in the image");
        }

        /// <summary>Every sector's keys, each null where unknown; a copy.</summary>
        public SectorKeys[] Keys
        {
            get
            {
                var keys = new SectorKeys[SectorCount];
                for (int s = 0; s < keys.Length; s++)
                    keys[s] = new SectorKeys(GetKey(s, KeyA), GetKey(s, KeyB));
                return keys;
            }
        }

        /// <summary>Key keyType (KeyA or KeyB) of sector, or null when unknown.</summary>
        public byte[] GetKey(int sector, int keyType)
        {
            var key = new byte[6];
            int known = NativeMethods.rf_image_key(Handle, sector, keyType, key);
            if (known < 0) throw KeyArgument(sector, keyType);
            return known == 1 ? key : null;
        }

        /// <summary>Set key keyType of sector to key (6 bytes; null: unknown),
        /// in the trailer's bytes too.</summary>
        public void SetKey(int sector, int keyType, byte[] key)
        {
            if (key != null && key.Length != 6)
                throw new ArgumentException("key must be 6 bytes, not " + key.Length, "key");
            if (NativeMethods.rf_image_set_key(Handle, sector, keyType, key) != ResultCodes.Ok)
                throw KeyArgument(sector, keyType);
        }

        /// <summary>True when every block and every key is known.</summary>
        public bool Complete
        {
            get { return NativeMethods.rf_image_complete(Handle) == 1; }
        }

        /// <summary>What the image lacks, one line a sector, as "sector 1: key
        /// A unknown"; empty for a complete image.</summary>
        public string[] Gaps
        {
            get
            {
                int count = NativeMethods.rf_image_gap(Handle, 0, null);
                var gaps = new string[Math.Max(count, 0)];
                var text = Message();
                for (int i = 0; i < gaps.Length; i++)
                {
                    NativeMethods.rf_image_gap(Handle, i, text);
                    gaps[i] = NativeMethods.Text(text);
                }
                return gaps;
            }
        }

        /// <summary>The card's answers the image records (from block 0 when
        /// the file has none), or null when not known.</summary>
        public CardIdentity Card
        {
            get
            {
                uint serial;
                ushort word;
                byte answer;
                return NativeMethods.rf_image_card(Handle, out serial, out word, out answer) == 1
                           ? new CardIdentity(serial, word, answer)
                           : null;
            }
        }

        /// <summary>The format the image was read from ("raw", "flipper",
        /// ...), or "" for an image not read from a file.</summary>
        public string Format
        {
            get { return Marshal.PtrToStringAnsi(NativeMethods.rf_image_format(Handle)) ?? ""; }
        }

        /// <summary>The keys the image knows, each marked with its sector, to
        /// try first there in Reader.Dump or Reader.Restore (a dump with the
        /// keys of an earlier one).</summary>
        public CardKey[] KnownKeys()
        {
            var keys = new List<CardKey>();
            SectorKeys[] all = Keys;
            for (int s = 0; s < all.Length; s++)
            {
                if (all[s].KeyA != null) keys.Add(new CardKey(all[s].KeyA, s));
                if (all[s].KeyB != null) keys.Add(new CardKey(all[s].KeyB, s));
            }
            return keys.ToArray();
        }

        public void Dispose()
        {
            image.Dispose();
        }

        internal NativeMethods.ImageHandle Handle
        {
            get
            {
                if (image.IsClosed) throw new ObjectDisposedException("Velkar.CardImage");
                return image;
            }
        }

        private Tuple<int, int, int> Geometry()
        {
            int blocks, sectors;
            int kib = NativeMethods.rf_image_geometry(Handle, out blocks, out sectors);
            if (kib < 0) throw new VelkarException(kib, "rf_image_geometry");
            return Tuple.Create(kib, blocks, sectors);
        }

        private static ArgumentException KeyArgument(int sector, int keyType)
        {
            if (keyType != KeyA && keyType != KeyB)
                return new ArgumentOutOfRangeException("keyType", keyType, "KeyA or KeyB");
            return new ArgumentOutOfRangeException("sector", sector, "no such sector in the image");
        }

        // The library's message buffer.
        internal static byte[] Message()
        {
            return new byte[NativeMethods.TextSize];
        }

        // A failure with the library's message; the image handed back, if
        // any, is freed at once.
        internal static void Check(int code, string function, byte[] message,
                                   NativeMethods.ImageHandle handle)
        {
            if (code == ResultCodes.Ok) return;
            if (handle != null) handle.Dispose();
            throw new VelkarException(code, function, NativeMethods.Text(message));
        }

        // The library takes zero-terminated texts: one with a zero in it would
        // name another file.
        internal static void Text(string text, string name)
        {
            if (text != null && text.IndexOf('\0') >= 0)
                throw new ArgumentException(name + " must not contain a zero character", name);
        }
    }
}
