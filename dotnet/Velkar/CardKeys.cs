// Keys to try on a card, and the key files of velkar and the field's other
// tools (dictionaries, proxmark3's binary key file).
using System;
using System.Runtime.InteropServices;

namespace Velkar
{
    /// <summary>A key to try: 6 bytes, and the sector it is known for (tried
    /// first there), or null for every sector.</summary>
    public sealed class CardKey
    {
        public CardKey(byte[] key, int? sector = null)
        {
            if (key == null) throw new ArgumentNullException("key");
            if (key.Length != 6) throw new ArgumentException("key must be 6 bytes, not " + key.Length, "key");
            if (sector.HasValue && (sector.Value < 0 || sector.Value > 39))
                throw new ArgumentOutOfRangeException("sector", sector.Value, "a sector is 0 to 39");
            Key = (byte[])key.Clone();
            Sector = sector;
        }

        public byte[] Key { get; private set; }
        public int? Sector { get; private set; }

        // Keys in the library's form: null and none give an empty table.
        internal static NativeMethods.Key[] Table(CardKey[] keys)
        {
            var table = new NativeMethods.Key[keys == null ? 0 : keys.Length];
            for (int i = 0; i < table.Length; i++)
            {
                if (keys[i] == null) throw new ArgumentException("a key is null", "keys");
                table[i].key = (byte[])keys[i].Key.Clone();
                table[i].sector = keys[i].Sector.HasValue ? keys[i].Sector.Value : -1;
            }
            return table;
        }

        internal static CardKey From(NativeMethods.Key key)
        {
            return new CardKey(key.key, key.sector >= 0 ? (int?)key.sector : null);
        }
    }

    /// <summary>Key files as the field's tools read them. A dictionary: '#'
    /// anywhere starts a comment, blank lines are skipped, a line's first 12
    /// hex digits are its key (with a note naming the line when more
    /// follows). A binary key file (a name ending in .bin, or 192 or 480
    /// bytes that are not text): every sector's key A, then every key B, each
    /// marked with its sector. Errors name the file and the line, never a key
    /// or a line's text.</summary>
    public static class KeyFile
    {
        /// <summary>rf_keys_load: the keys of the file at path, in its order;
        /// note, when given, receives each note for a person.</summary>
        public static CardKey[] Load(string path, Action<string> note = null)
        {
            if (path == null) throw new ArgumentNullException("path");
            CardImage.Text(path, "path");
            return Read((table, hook, message) =>
                            NativeMethods.rf_keys_load(path, table, table == null ? 0 : table.Length,
                                                       hook, IntPtr.Zero, message),
                        "rf_keys_load", note);
        }

        /// <summary>rf_keys_parse: the keys of a key file's bytes; name stands
        /// for the file in messages and notes (and an ending in .bin makes it
        /// a binary key file).</summary>
        public static CardKey[] Parse(byte[] bytes, string name = null, Action<string> note = null)
        {
            if (bytes == null) throw new ArgumentNullException("bytes");
            CardImage.Text(name, "name");
            return Read((table, hook, message) =>
                            NativeMethods.rf_keys_parse(bytes, bytes.Length, name, table,
                                                        table == null ? 0 : table.Length, hook,
                                                        IntPtr.Zero, message),
                        "rf_keys_parse", note);
        }

        private delegate int Reading(NativeMethods.Key[] table, NativeMethods.NoteHook hook,
                                     byte[] message);

        // Counts, then reads into a table of that size; the notes of the
        // second reading only are handed on, so each comes once.
        private static CardKey[] Read(Reading reading, string function, Action<string> note)
        {
            var message = CardImage.Message();
            int count = reading(null, null, message);
            CardImage.Check(count < 0 ? count : ResultCodes.Ok, function, message, null);
            NativeMethods.NoteHook hook = null;
            Exception thrown = null;
            if (note != null)
            {
                hook = (context, text) =>
                {
                    // The library has no way to take an exception: it is kept
                    // and thrown once the call is back.
                    if (thrown != null) return;
                    try
                    {
                        note(Marshal.PtrToStringAnsi(text));
                    }
                    catch (Exception e)
                    {
                        thrown = e;
                    }
                };
            }
            var table = new NativeMethods.Key[count];
            for (int i = 0; i < table.Length; i++) table[i].key = new byte[6];
            int again = reading(table, hook, message);
            GC.KeepAlive(hook);
            CardImage.Check(again < 0 ? again : ResultCodes.Ok, function, message, null);
            if (thrown != null) throw thrown;
            var keys = new CardKey[Math.Min(again, count)];
            for (int i = 0; i < keys.Length; i++) keys[i] = CardKey.From(table[i]);
            return keys;
        }
    }

    /// <summary>A trailer's access conditions: C1C2C3 of block groups 0 to 2
    /// and of the trailer (group 3), each 0 to 7 with C1 as bit 2.</summary>
    public static class Access
    {
        /// <summary>rf_access_decode: the four conditions of a trailer's access
        /// bytes, given as the 3 access bytes (trailer bytes 6 to 8) or as the
        /// whole 16-byte trailer. A bit that does not sit beside its inverse
        /// (such a trailer locks its sector on a card) throws a
        /// VelkarException.</summary>
        public static int[] Decode(byte[] trailer)
        {
            if (trailer == null) throw new ArgumentNullException("trailer");
            byte[] access;
            if (trailer.Length == 3)
                access = trailer;
            else if (trailer.Length == 16)
                access = new[] { trailer[6], trailer[7], trailer[8] };
            else
                throw new ArgumentException("give the 3 access bytes or the 16-byte trailer, not " +
                                                trailer.Length + " bytes",
                                            "trailer");
            var bits = new int[4];
            Check(NativeMethods.rf_access_decode(access, bits), "rf_access_decode",
                  "the access bits do not each sit beside their inverse");
            return bits;
        }

        /// <summary>rf_access_encode: the 3 access bytes, inverses included,
        /// for four conditions (each 0 to 7); { 0, 0, 0, 1 } gives FF 07 80.</summary>
        public static byte[] Encode(params int[] bits)
        {
            Bits(bits);
            var access = new byte[3];
            Check(NativeMethods.rf_access_encode(bits, access), "rf_access_encode", null);
            return access;
        }

        /// <summary>rf_access_words: what condition bits (0 to 7) allows, in
        /// words: for a data block "read=AB write=B increment=- decrement=-",
        /// for the trailer "key-a-write=B access-read=AB access-write=B
        /// key-b-read=- key-b-write=B".</summary>
        public static string Words(int bits, bool trailer)
        {
            return WordsOf(bits, trailer ? 1 : 0);
        }

        /// <summary>What trailer condition bits fixes for good, in words, or
        /// "" when a key can still change it.</summary>
        public static string Permanence(int bits)
        {
            return WordsOf(bits, 2);
        }

        /// <summary>rf_access_parse: the condition that allows exactly what
        /// words (as Words gives them, in any order) says; a word unknown or
        /// missing throws a VelkarException saying which.</summary>
        public static int Parse(string words, bool trailer)
        {
            if (words == null) throw new ArgumentNullException("words");
            CardImage.Text(words, "words");
            var bits = new int[1];
            var message = CardImage.Message();
            CardImage.Check(NativeMethods.rf_access_parse(words, trailer ? 1 : 0, bits, message),
                            "rf_access_parse", message, null);
            return bits[0];
        }

        private static string WordsOf(int bits, int trailer)
        {
            if (bits < 0 || bits > 7) throw new ArgumentOutOfRangeException("bits", bits, "0 to 7");
            var text = CardImage.Message();
            Check(NativeMethods.rf_access_words(bits, trailer, text), "rf_access_words", null);
            return NativeMethods.Text(text);
        }

        private static void Bits(int[] bits)
        {
            if (bits == null) throw new ArgumentNullException("bits");
            if (bits.Length != 4) throw new ArgumentException("bits must be 4 conditions, not " + bits.Length, "bits");
            foreach (int b in bits)
                if (b < 0 || b > 7) throw new ArgumentOutOfRangeException("bits", b, "each condition is 0 to 7");
        }

        private static void Check(int code, string function, string words)
        {
            if (code != ResultCodes.Ok) throw new VelkarException(code, function, words);
        }
    }
}
