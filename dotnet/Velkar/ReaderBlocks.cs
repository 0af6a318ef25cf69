// The Reader's commands on the card's memory: keys and authentication,
// blocks, value blocks, the combined commands that name the card by its
// serial number, and the 16-bit value and key change.
using System.Text;

namespace Velkar
{
    public sealed partial class Reader
    {
        // --- keys and authentication ---

        /// <summary>rf_load_key: store a 6-byte key in the reader for mode and
        /// sector (0-39).</summary>
        public void LoadKey(byte mode, byte sector, byte[] key)
        {
            Width(key, 6, "key");
            lock (sync) Check(NativeMethods.rf_load_key(Live(), mode, sector, key), "rf_load_key");
        }

        /// <summary>rf_load_key_hex: as LoadKey with the key as 12 hex
        /// characters (sector 0-15).</summary>
        public void LoadKeyHex(byte mode, byte sector, string keyText)
        {
            byte[] text = Hex(keyText, 12, "keyText");
            lock (sync)
                Check(NativeMethods.rf_load_key_hex(Live(), mode, sector, text), "rf_load_key_hex");
        }

        /// <summary>rf_authentication: authenticate sector with the key the
        /// reader holds for mode.</summary>
        public void Authentication(byte mode, byte sector)
        {
            lock (sync)
                Check(NativeMethods.rf_authentication(Live(), mode, sector), "rf_authentication");
        }

        /// <summary>rf_authentication_2: the reader's second authentication command.</summary>
        public void Authentication2(byte firstByte, byte secondByte, byte thirdByte)
        {
            lock (sync)
                Check(NativeMethods.rf_authentication_2(Live(), firstByte, secondByte, thirdByte),
                      "rf_authentication_2");
        }

        /// <summary>rf_changeb3: rewrite the trailer of sector with two 6-byte
        /// keys and four access values (each 0-7).</summary>
        public void ChangeB3(byte sector, byte[] firstKey, byte[] access, byte[] secondKey,
                             byte reserved = 0)
        {
            Width(firstKey, 6, "firstKey");
            Width(access, 4, "access");
            Width(secondKey, 6, "secondKey");
            lock (sync)
                Check(NativeMethods.rf_changeb3(Live(), sector, firstKey, access[0], access[1],
                                                access[2], access[3], reserved, secondKey),
                      "rf_changeb3");
        }

        // --- blocks ---

        /// <summary>rf_read: the 16 bytes of block.</summary>
        public byte[] Read(byte block)
        {
            var data = new byte[16];
            lock (sync) Check(NativeMethods.rf_read(Live(), block, data), "rf_read");
            return data;
        }

        /// <summary>rf_read_hex: block (0-63) as 32 upper-case hex characters.</summary>
        public string ReadHex(byte block)
        {
            var text = new byte[32];
            lock (sync) Check(NativeMethods.rf_read_hex(Live(), block, text), "rf_read_hex");
            return Encoding.ASCII.GetString(text);
        }

        /// <summary>rf_write: write 16 bytes to block.</summary>
        public void Write(byte block, byte[] data)
        {
            Width(data, 16, "data");
            lock (sync) Check(NativeMethods.rf_write(Live(), block, data), "rf_write");
        }

        /// <summary>rf_write_hex: write 32 hex characters to block.</summary>
        public void WriteHex(byte block, string text)
        {
            byte[] raw = Hex(text, 32, "text");
            lock (sync) Check(NativeMethods.rf_write_hex(Live(), block, raw), "rf_write_hex");
        }

        /// <summary>rf_check_write: the reader writes 16 bytes to block of card
        /// serial and checks them.</summary>
        public void CheckWrite(uint serial, byte mode, byte block, byte[] data)
        {
            Width(data, 16, "data");
            lock (sync)
                Check(NativeMethods.rf_check_write(Live(), serial, mode, block, data),
                      "rf_check_write");
        }

        /// <summary>rf_check_writehex: as CheckWrite with 32 hex characters.</summary>
        public void CheckWriteHex(uint serial, byte mode, byte block, string text)
        {
            byte[] raw = Hex(text, 32, "text");
            lock (sync)
                Check(NativeMethods.rf_check_writehex(Live(), serial, mode, block, raw),
                      "rf_check_writehex");
        }

        // --- value blocks ---

        /// <summary>rf_initval: set block up as a value block holding value.</summary>
        public void InitVal(byte block, int value)
        {
            lock (sync) Check(NativeMethods.rf_initval(Live(), block, value), "rf_initval");
        }

        /// <summary>rf_increment: add value to block, into the transfer buffer.</summary>
        public void Increment(byte block, int value)
        {
            lock (sync) Check(NativeMethods.rf_increment(Live(), block, value), "rf_increment");
        }

        /// <summary>rf_decrement: subtract value from block, into the transfer buffer.</summary>
        public void Decrement(byte block, int value)
        {
            lock (sync) Check(NativeMethods.rf_decrement(Live(), block, value), "rf_decrement");
        }

        /// <summary>rf_readval: the value block holds.</summary>
        public int ReadVal(byte block)
        {
            int value;
            lock (sync) Check(NativeMethods.rf_readval(Live(), block, out value), "rf_readval");
            return value;
        }

        /// <summary>rf_restore: load block into the reader's transfer buffer.</summary>
        public void Restore(byte block)
        {
            lock (sync) Check(NativeMethods.rf_restore(Live(), block), "rf_restore");
        }

        /// <summary>rf_transfer: write the transfer buffer to block.</summary>
        public void Transfer(byte block)
        {
            lock (sync) Check(NativeMethods.rf_transfer(Live(), block), "rf_transfer");
        }

        // --- combined operations naming the card by serial number ---

        /// <summary>rf_HL_authentication: authenticate sector of card serial.</summary>
        public void HLAuthentication(byte mode, uint serial, byte secondMode, byte sector)
        {
            lock (sync)
                Check(NativeMethods.rf_HL_authentication(Live(), mode, serial, secondMode, sector),
                      "rf_HL_authentication");
        }

        /// <summary>rf_HL_read: block of card serial, and the serial number
        /// the reader reports.</summary>
        public HLReadResult HLRead(byte mode, byte block, uint serial)
        {
            var data = new byte[16];
            uint serialOut;
            lock (sync)
                Check(NativeMethods.rf_HL_read(Live(), mode, block, serial, data, out serialOut),
                      "rf_HL_read");
            return new HLReadResult(data, serialOut);
        }

        /// <summary>rf_HL_readhex: as HLRead with the block as 32 hex characters.</summary>
        public HLReadHexResult HLReadHex(byte mode, byte block, uint serial)
        {
            var text = new byte[32];
            uint serialOut;
            lock (sync)
                Check(NativeMethods.rf_HL_readhex(Live(), mode, block, serial, text, out serialOut),
                      "rf_HL_readhex");
            return new HLReadHexResult(Encoding.ASCII.GetString(text), serialOut);
        }

        /// <summary>rf_HL_write: write 16 bytes to block of card serial.</summary>
        public void HLWrite(byte mode, byte block, uint serial, byte[] data)
        {
            Width(data, 16, "data");
            lock (sync)
                Check(NativeMethods.rf_HL_write(Live(), mode, block, serial, data), "rf_HL_write");
        }

        /// <summary>rf_HL_writehex: as HLWrite with 32 hex characters.</summary>
        public void HLWriteHex(byte mode, byte block, uint serial, string text)
        {
            byte[] raw = Hex(text, 32, "text");
            lock (sync)
                Check(NativeMethods.rf_HL_writehex(Live(), mode, block, serial, raw),
                      "rf_HL_writehex");
        }

        /// <summary>rf_HL_initval: set block of card serial up as a value block.</summary>
        public void HLInitVal(byte mode, byte block, uint serial, int value)
        {
            lock (sync)
                Check(NativeMethods.rf_HL_initval(Live(), mode, block, serial, ref value),
                      "rf_HL_initval");
        }

        /// <summary>rf_HL_increment: add value to block of card serial
        /// (transferred at once).</summary>
        public HLValueResult HLIncrement(byte mode, byte block, uint serial, int value)
        {
            return HLValue(NativeMethods.rf_HL_increment, "rf_HL_increment", mode, block, serial,
                           value);
        }

        /// <summary>rf_HL_decrement: as HLIncrement, subtracting value.</summary>
        public HLValueResult HLDecrement(byte mode, byte block, uint serial, int value)
        {
            return HLValue(NativeMethods.rf_HL_decrement, "rf_HL_decrement", mode, block, serial,
                           value);
        }

        private delegate int HLValueFunction(int handle, byte mode, byte block, uint serial,
                                             int value, out uint serialOut, out int valueOut);

        private HLValueResult HLValue(HLValueFunction function, string name, byte mode, byte block,
                                      uint serial, int value)
        {
            uint serialOut;
            int valueOut;
            lock (sync)
                Check(function(Live(), mode, block, serial, value, out serialOut, out valueOut), name);
            return new HLValueResult(serialOut, valueOut);
        }

        // --- 16-bit values and key change ---

        /// <summary>rf_initval_ml: set the 16-bit value up.</summary>
        public void InitValMl(ushort value)
        {
            lock (sync) Check(NativeMethods.rf_initval_ml(Live(), value), "rf_initval_ml");
        }

        /// <summary>rf_readval_ml: the 16-bit value.</summary>
        public ushort ReadValMl()
        {
            ushort value;
            lock (sync) Check(NativeMethods.rf_readval_ml(Live(), out value), "rf_readval_ml");
            return value;
        }

        /// <summary>rf_decrement_transfer: subtract the 16-bit value. block is
        /// taken for the call's shape only: the library sends 0 in its place.</summary>
        public void DecrementTransfer(byte block, ushort value)
        {
            lock (sync)
                Check(NativeMethods.rf_decrement_transfer(Live(), block, value),
                      "rf_decrement_transfer");
        }

        /// <summary>rf_change_ml: change keys on card serial (each key as 12
        /// hex characters); the serial number the reader reports.</summary>
        public uint ChangeMl(byte mode, uint serial, string firstKeyText, byte firstByte,
                             byte secondByte, string secondKeyText)
        {
            byte[] first = Hex(firstKeyText, 12, "firstKeyText");
            byte[] second = Hex(secondKeyText, 12, "secondKeyText");
            uint serialOut;
            lock (sync)
                Check(NativeMethods.rf_change_ml(Live(), mode, serial, first, firstByte, secondByte,
                                                 second, out serialOut),
                      "rf_change_ml");
            return serialOut;
        }
    }
}
