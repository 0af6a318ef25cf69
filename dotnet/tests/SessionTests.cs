// The Reader's commands against velkar-sim: the declarations, a card
// session, value blocks, the combined and device commands, results other
// than RF_OK, width checks, Dispose and the rate switch.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using Velkar;

internal static partial class ReaderTests
{
    // --- tests ---

    private static void EveryDeclarationResolves()
    {
        Type native = typeof(Reader).Assembly.GetType("Velkar.NativeMethods", true);
        var declared = new List<string>();
        foreach (MethodInfo m in native.GetMethods(BindingFlags.Static | BindingFlags.NonPublic |
                                                   BindingFlags.Public))
        {
            if ((m.Attributes & MethodAttributes.PinvokeImpl) == 0) continue;
            // Binds the declaration to its function now: a name the library
            // does not export throws EntryPointNotFoundException here.
            Marshal.Prelink(m);
            var import = (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false)
                                              .FirstOrDefault();
            declared.Add(import != null && import.EntryPoint != null ? import.EntryPoint : m.Name);
        }
        var exported = File.ReadAllLines(exportsPath)
                           .Select(l => l.Trim())
                           .Where(l => l.Length > 0 && !l.StartsWith("#"))
                           .Select(l => l.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries)[1])
                           .ToList();
        Equal(79, exported.Count, "exports in the table");
        var missing = exported.Except(declared).ToList();
        var extra = declared.Except(exported).ToList();
        True(missing.Count == 0 && extra.Count == 0 && declared.Count == exported.Count,
             "declarations against the export table: missing [" + string.Join(", ", missing) +
             "], not exported [" + string.Join(", ", extra) + "], " + declared.Count + " declared");

        // The library that was loaded is the one under test.
        string expected = ReadLink("-f \"" + libraryPath + "\"");
        var loaded = File.ReadAllLines("/proc/self/maps")
                         .Select(l => l.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
                         .Where(f => f.Length >= 6 && Path.GetFileName(f[5]).StartsWith("libvelkar.so"))
                         .Select(f => f[5])
                         .Distinct()
                         .ToList();
        True(loaded.Count == 1 && loaded[0] == expected,
             "loaded [" + string.Join(", ", loaded) + "], expected " + expected);
    }

    private static void VersionAndComputedKeys()
    {
        Equal("ZAV_K8LIB_V3.00", Reader.LibVer(), "version");
        Bytes(new byte[] { 4, 10, 2, 8, 0, 6 }, Reader.CalPWD(0x04030201), "key of 0x04030201");
        Bytes(new byte[6], Reader.CalPWD(0), "key of 0");
        Bytes(Reader.CalPWD(-2), Reader.CalPWD(0xFFFFFFFEu), "the same four bytes, the same key");
    }

    private static void CardSession()
    {
        using (var r = Open())
        {
            Equal((ushort)0x0004, r.Request(Reader.RequestIdle), "request answer");
            uint serial = r.Anticoll();
            Equal(FreshSerial, serial, "anticollision");
            Equal((byte)0x08, r.Select(serial), "select answer");
            r.Halt();
            Fails(ResultCodes.Fail, "rf_request", () => r.Request(Reader.RequestIdle),
                  "a halted card sleeps through a request for idle cards");
            Equal(FreshSerial, r.Card(Reader.RequestAll), "card");

            r.LoadKeyHex(Reader.KeyA, 1, "ffffffffffff");
            r.Authentication(Reader.KeyA, 1);
            byte[] data = Pattern(3);
            r.Write(4, data);
            Bytes(data, r.Read(4), "block 4 read back");

            r.WriteHex(5, "000102030405060708090a0b0c0d0e0f");
            Equal("000102030405060708090A0B0C0D0E0F", r.ReadHex(5), "block 5 as hex");

            r.CheckWrite(serial, 0, 6, data);
            Bytes(data, r.Read(6), "block 6 after the checked write");
            r.CheckWriteHex(serial, 0, 6, "FFEEDDCCBBAA99887766554433221100");
            Equal("FFEEDDCCBBAA99887766554433221100", r.ReadHex(6), "block 6 after the hex write");

            // Sector 1 again, with the key stored under sector 3.
            r.Card();
            r.LoadKey(Reader.KeyA, 3, Transport);
            r.Authentication2(Reader.KeyA, 3, 1);
            Bytes(data, r.Read(4), "block 4 after the second authentication");
        }
    }

    private static void ValueBlocks()
    {
        using (var r = Open())
        {
            OpenSector(r, 2);
            r.InitVal(8, 100);
            Equal(100, r.ReadVal(8), "initial value");
            r.Increment(8, 25);
            r.Transfer(8);
            Equal(125, r.ReadVal(8), "after the increment");
            r.Decrement(8, 130);
            r.Transfer(8);
            Equal(-5, r.ReadVal(8), "after the decrement");
            r.Restore(8);
            r.Transfer(9);
            Equal(-5, r.ReadVal(9), "copied to block 9");
            byte[] stored = r.Read(9);
            Equal((byte)0xFB, stored[0], "value, least significant byte first");
            Equal((byte)0x04, stored[4], "then the inverted value");
        }
    }

    private static void CombinedCommands()
    {
        using (var r = Open())
        {
            uint serial = FreshSerial;
            r.LoadKey(Reader.KeyA, 3, Transport);
            r.HLAuthentication(Reader.RequestAll, serial, Reader.KeyA, 3);
            byte[] data = Pattern(0xA0);
            r.HLWrite(Reader.RequestAll, 12, serial, data);
            HLReadResult got = r.HLRead(Reader.RequestAll, 12, serial);
            Bytes(data, got.Data, "block 12");
            Equal(serial, got.Serial, "reported serial");
            r.HLWriteHex(Reader.RequestAll, 13, serial, "0123456789abcdef0123456789ABCDEF");
            HLReadHexResult text = r.HLReadHex(Reader.RequestAll, 13, serial);
            Equal("0123456789ABCDEF0123456789ABCDEF", text.Text, "block 13");
            Equal(serial, text.Serial, "reported serial of the hex read");
            r.HLInitVal(Reader.RequestAll, 14, serial, 1000);
            HLValueResult v = r.HLIncrement(Reader.RequestAll, 14, serial, 234);
            Equal(1234, v.Value, "after the increment");
            Equal(serial, v.Serial, "reported serial of the increment");
            v = r.HLDecrement(Reader.RequestAll, 14, serial, 1000);
            Equal(234, v.Value, "after the decrement");
            Fails(ResultCodes.Fail, "rf_HL_read", () => r.HLRead(Reader.RequestAll, 12, serial + 1),
                  "another card's serial");
        }
    }

    private static void ChangeB3()
    {
        using (var r = Open())
        {
            OpenSector(r, 4);
            // Data blocks free (000), trailer 011 so that key B is a key.
            r.ChangeB3(4, NewA, new byte[] { 0, 0, 0, 3 }, NewB);
            r.Card();
            r.LoadKey(Reader.KeyB, 4, NewB);
            r.Authentication(Reader.KeyB, 4);
            r.Write(16, Pattern(7));
            Bytes(Pattern(7), r.Read(16), "block 16 under key B");
            r.Card();
            r.LoadKey(Reader.KeyA, 4, Transport);
            Fails(ResultCodes.Fail, "rf_authentication", () => r.Authentication(Reader.KeyA, 4),
                  "the transport key is gone");
        }
    }

    private static void SixteenBitValuesAndKeyChange()
    {
        using (var r = Open())
        {
            OpenSector(r, 0);
            r.InitValMl(300);
            Equal((ushort)300, r.ReadValMl(), "16-bit value");
            r.DecrementTransfer(9, 120);
            Equal((ushort)180, r.ReadValMl(), "after the decrement");
            Equal(FreshSerial,
                  r.ChangeMl(Reader.RequestAll, FreshSerial, "FFFFFFFFFFFF", 5, Reader.KeyA,
                             "112233445566"),
                  "reported serial");
            r.Card();
            r.LoadKey(Reader.KeyA, 5, NewA);
            r.Authentication(Reader.KeyA, 5);
        }
    }

    private static void DeviceCommands()
    {
        using (var r = Open())
        {
            byte[] before = r.GetStatus();
            Equal(14, before.Length, "status bytes");
            r.Beep(500);
            r.Beep1(3);
            byte[] after = r.GetStatus();
            Equal(before[12] + 2, (int)after[12], "beeps counted by the reader");
            Equal((byte)0, after[2], "9600 baud");
            Equal((byte)1, after[6], "a card in the field");
            r.DispMsg("12.5");
            r.DispMsg(new byte[] { (byte)'8', (byte)'.' });
            r.DispMsg("");
            r.Config(0xD6, 0x0E);
            Fails(ResultCodes.Fail, "rf_card", () => r.Card(), "the field is off");
            r.Config(0xC6, 0x0E);
            Equal(FreshSerial, r.Card(), "the field is on again");
        }
    }

    private static void GetSNTakesInTheAnnouncement()
    {
        using (var r = Open())
        {
            // Nothing was sent unasked yet.
            Fails(ResultCodes.NoResponse, "GetSN", () => r.GetSN(), "no unasked frame");
            Signal("USR2");  // card out
            Signal("USR1");  // card in: announced with its serial number
            // The announcement comes when the simulator's thread gets to it;
            // GetSN does not purge, so a later call still finds it.
            var clock = Stopwatch.StartNew();
            while (true)
            {
                try
                {
                    Equal(FreshSerial, r.GetSN(), "announced serial");
                    break;
                }
                catch (VelkarException e)
                {
                    if (e.Code != ResultCodes.NoResponse || clock.ElapsedMilliseconds > 20000) throw;
                }
            }
            Equal(FreshSerial, r.Card(), "the card is back");
        }
    }

    private static void ResultsThrowWithTheirCode()
    {
        using (var r = Open())
        {
            var cases = new[]
            {
                Tuple.Create("sector 40", ResultCodes.ParamError, "rf_load_key",
                             (Action)(() => r.LoadKey(Reader.KeyA, 40, Transport))),
                Tuple.Create("hex key sector 16", ResultCodes.ParamError, "rf_load_key_hex",
                             (Action)(() => r.LoadKeyHex(Reader.KeyA, 16, "FFFFFFFFFFFF"))),
                Tuple.Create("hex block 64", ResultCodes.ParamError, "rf_read_hex",
                             (Action)(() => r.ReadHex(64))),
                Tuple.Create("request mode 2", ResultCodes.ParamError, "rf_card",
                             (Action)(() => r.Card(2))),
                Tuple.Create("config mode 0", ResultCodes.ParamError, "rf_config",
                             (Action)(() => r.Config(0, 0x0E))),
                Tuple.Create("access value 8", ResultCodes.ParamError, "rf_changeb3",
                             (Action)(() => r.ChangeB3(1, NewA, new byte[] { 0, 0, 8, 1 }, NewB))),
                Tuple.Create("anticollision reserved 1", ResultCodes.ParamError, "rf_anticoll",
                             (Action)(() => r.Anticoll(1))),
                // With a failure pause: a read of a sector nobody opened.
                Tuple.Create("unauthenticated read", ResultCodes.ReadError, "rf_read",
                             (Action)(() => { r.Card(); r.Read(4); })),
            };
            foreach (var c in cases) Fails(c.Item2, c.Item3, c.Item4, c.Item1);
        }
    }

    private static void DevicesThatDoNotOpen()
    {
        // Port index 4000 is /dev/ttyS4000, which no machine has. (Devices
        // named by a string say why as well: OpenFailuresSayWhy.)
        Fails(ResultCodes.OpenError, "rf_open", () => Reader.Open(4000, 9600), "absent port");
        Fails(ResultCodes.OpenError, "rf_init", () => Reader.Init(4000, 9600), "absent port, init");
    }

    private static void WrongWidthsAreRefused()
    {
        using (var r = Open())
        {
            var cases = new[]
            {
                Tuple.Create("5-byte key", (Action)(() => r.LoadKey(Reader.KeyA, 1, new byte[5]))),
                Tuple.Create("15-byte block", (Action)(() => r.Write(4, new byte[15]))),
                Tuple.Create("17-byte block", (Action)(() => r.HLWrite(1, 4, FreshSerial, new byte[17]))),
                Tuple.Create("checked write", (Action)(() => r.CheckWrite(FreshSerial, 0, 4, new byte[0]))),
                Tuple.Create("31 hex characters", (Action)(() => r.WriteHex(4, new string('0', 31)))),
                Tuple.Create("33 hex characters", (Action)(() => r.CheckWriteHex(1, 0, 4, new string('0', 33)))),
                Tuple.Create("combined hex write", (Action)(() => r.HLWriteHex(1, 4, 1, "00"))),
                Tuple.Create("11 key characters", (Action)(() => r.LoadKeyHex(0, 1, "FFFFFFFFFFF"))),
                Tuple.Create("a key character past ASCII", (Action)(() => r.LoadKeyHex(0, 1, "FFFFFFFFFFF\u00ff"))),
                Tuple.Create("first key of a change", (Action)(() => r.ChangeMl(1, 1, "FF", 5, 0, "112233445566"))),
                Tuple.Create("second key of a change", (Action)(() => r.ChangeMl(1, 1, "FFFFFFFFFFFF", 5, 0, ""))),
                Tuple.Create("three access values", (Action)(() => r.ChangeB3(1, NewA, new byte[3], NewB))),
                Tuple.Create("short second key", (Action)(() => r.ChangeB3(1, NewA, new byte[4], new byte[2]))),
                Tuple.Create("256 display bytes", (Action)(() => r.DispMsg(new string('8', 256)))),
                Tuple.Create("a display character past one byte", (Action)(() => r.DispMsg("\u20ac"))),
                Tuple.Create("a zero in the device name", (Action)(() => Reader.Open("/dev/null\0x", 9600))),
            };
            foreach (var c in cases) Throws<ArgumentException>(c.Item2, c.Item1);
            Throws<ArgumentNullException>(() => r.Write(4, null), "no block data");
            Throws<ArgumentNullException>(() => r.WriteHex(4, null), "no hex text");
            Throws<ArgumentNullException>(() => Reader.Open((string)null, 9600), "no device name");
            r.DispMsg(new string('8', 255));  // the longest that fits the length byte
        }
    }

    private static void DisposeClosesTheHandleOnce()
    {
        var r = Open();
        int handle = r.Handle;
        Equal(device, FdTarget(handle), "the handle is the open terminal");
        r.Dispose();
        True(r.IsClosed, "closed");
        Equal(-1, r.Handle, "no handle once closed");
        True(FdTarget(handle) != device, "the terminal is closed");
        r.Dispose();  // a second close does nothing
        Throws<ObjectDisposedException>(() => r.Card(), "a call after Dispose");
        using (var again = Open()) Equal(FreshSerial, again.Card(), "the device opens again");
    }

    private static void InitSwitchesTheRate()
    {
        using (var r = Reader.Init(device, 19200))
        {
            Equal((byte)1, r.GetStatus()[2], "19200 baud");
            Equal(FreshSerial, r.Card(), "card at 19200");
        }
        // Back to 9600 for whoever comes next.
        using (var r = Reader.Init(device, 9600)) Equal((byte)0, r.GetStatus()[2], "9600 baud");
    }
}
