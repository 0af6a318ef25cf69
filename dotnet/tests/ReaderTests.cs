// The .NET binding against velkar-sim: every declaration resolved in the
// library that was built, a card session through the Reader, the result
// codes as VelkarException, the width checks, Dispose, and the card events
// with their times.
//
//   mono VelkarTests.exe DEVICE EXPORTS LIBRARY SIM_PID
//
// DEVICE is the simulator's terminal (velkar-sim --announce, a fresh card),
// EXPORTS the export table api/exports.txt, LIBRARY the libvelkar.so the
// binding must load, and SIM_PID the simulator's process, which is sent
// SIGUSR2 and SIGUSR1 to take the card out and put it back, and SIGSTOP and
// SIGCONT to make the reader go silent and come back.
// Prints one line per test and "N passed, N failed"; exits 1 on a failure.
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

internal static class ReaderTests
{
    private static string device;
    private static string exportsPath;
    private static string libraryPath;
    private static int simPid;

    private const uint FreshSerial = 0x12345678;
    private static readonly byte[] Transport = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
    private static readonly byte[] NewA = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
    private static readonly byte[] NewB = { 0x99, 0x88, 0x77, 0x66, 0x55, 0x44 };

    private static int Main(string[] args)
    {
        if (args.Length != 4)
        {
            Console.Error.WriteLine("usage: VelkarTests.exe DEVICE EXPORTS LIBRARY SIM_PID");
            return 2;
        }
        device = args[0];
        exportsPath = args[1];
        libraryPath = Path.GetFullPath(args[2]);
        simPid = int.Parse(args[3]);

        // Each test starts from a card in the field and takes it up itself;
        // those that change keys use sectors no other test uses (4 and 5).
        var tests = new List<KeyValuePair<string, Action>>
        {
            Test("EveryDeclarationResolvesInTheBuiltLibrary", EveryDeclarationResolves),
            Test("VersionAndComputedKeys", VersionAndComputedKeys),
            Test("CardSession", CardSession),
            Test("ValueBlocks", ValueBlocks),
            Test("CombinedCommands", CombinedCommands),
            Test("ChangeB3ThenTheNewKeysAuthenticate", ChangeB3),
            Test("SixteenBitValuesAndKeyChange", SixteenBitValuesAndKeyChange),
            Test("DeviceCommands", DeviceCommands),
            Test("GetSNTakesInTheAnnouncement", GetSNTakesInTheAnnouncement),
            Test("ResultsOtherThanOkThrowWithTheirCode", ResultsThrowWithTheirCode),
            Test("DevicesThatDoNotOpenThrowOpenError", DevicesThatDoNotOpen),
            Test("WrongWidthsAreRefusedBeforeTheCall", WrongWidthsAreRefused),
            Test("DisposeClosesTheHandleOnce", DisposeClosesTheHandleOnce),
            Test("InitFindsTheReaderAndSwitchesItsRate", InitSwitchesTheRate),
            Test("ResultNamesAndTextsComeFromTheLibrary", ResultNamesAndTexts),
            Test("ProbeAndSearchGiveTheRateOrTheReason", ProbeAndSearch),
            Test("ListIsTheLibrarysListing", ListIsTheLibrarysListing),
            Test("TraceShowsEveryFrameOnceWithKeysMasked", TraceShowsEveryFrame),
            Test("WaitForCardAndForRemoval", WaitForCardAndForRemoval),
            Test("EventsCarryTheSerialAndTheirTime", EventsCarryTheSerialAndTheirTime),
            Test("EventsEndAfterTheQuietTimeAndOnClose", EventsEndAfterTheQuietTimeAndOnClose),
            Test("AReaderThatGoesSilentIsGoneThenBack", AReaderThatGoesSilentIsGoneThenBack),
        };
        int passed = 0, failed = 0;
        foreach (var t in tests)
        {
            var clock = Stopwatch.StartNew();
            try
            {
                t.Value();
                passed++;
                Console.WriteLine("ok   {0} ({1} ms)", t.Key, clock.ElapsedMilliseconds);
            }
            catch (Exception e)
            {
                failed++;
                Console.WriteLine("FAIL {0}: {1}", t.Key, e);
            }
        }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 && passed > 0 ? 0 : 1;
    }

    private static KeyValuePair<string, Action> Test(string name, Action body)
    {
        return new KeyValuePair<string, Action>(name, body);
    }

    // --- assertions ---

    private static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected " + expected + ", got " + actual);
    }

    private static void Bytes(byte[] expected, byte[] actual, string what)
    {
        if (!expected.SequenceEqual(actual))
            throw new Exception(what + ": expected " + BitConverter.ToString(expected) + ", got " +
                                BitConverter.ToString(actual));
    }

    private static void True(bool condition, string what)
    {
        if (!condition) throw new Exception(what);
    }

    private static TException Throws<TException>(Action call, string what) where TException : Exception
    {
        try
        {
            call();
        }
        catch (TException e)
        {
            return e;
        }
        catch (Exception e)
        {
            throw new Exception(what + ": expected " + typeof(TException).Name + ", got " + e);
        }
        throw new Exception(what + ": expected " + typeof(TException).Name + ", nothing thrown");
    }

    private static void Fails(int code, string function, Action call, string what)
    {
        var e = Throws<VelkarException>(call, what);
        Equal(code, e.Code, what + ": code");
        Equal(function, e.Function, what + ": function");
        Equal(function + " returned " + ResultCodes.Name(code) + " (" + code + "): " +
              ResultCodes.Text(code), e.Message, what + ": message");
    }

    // --- helpers ---

    private static Reader Open()
    {
        return Reader.Open(device, 9600);
    }

    private static void OpenSector(Reader r, byte sector)
    {
        Equal(FreshSerial, r.Card(), "serial");
        r.LoadKey(Reader.KeyA, sector, Transport);
        r.Authentication(Reader.KeyA, sector);
    }

    private static byte[] Pattern(int start)
    {
        var data = new byte[16];
        for (int i = 0; i < 16; i++) data[i] = (byte)(start + 17 * i);
        return data;
    }

    // What this process's file descriptor fd is open on ("" when closed).
    // .NET Standard 2.0 has no call that reads a symbolic link: readlink(1)
    // reads this process's entry in /proc.
    private static string FdTarget(int fd)
    {
        return ReadLink("/proc/" + Process.GetCurrentProcess().Id + "/fd/" + fd);
    }

    private static string ReadLink(string arguments)
    {
        var info = new ProcessStartInfo("readlink", arguments)
        {
            RedirectStandardOutput = true,
            UseShellExecute = false,
        };
        using (var p = Process.Start(info))
        {
            string target = p.StandardOutput.ReadToEnd().Trim();
            p.WaitForExit();
            return p.ExitCode == 0 ? target : "";
        }
    }

    private static void Signal(string name)
    {
        using (var p = Process.Start(new ProcessStartInfo("sh", "-c \"kill -" + name + " " + simPid + "\"")
               { UseShellExecute = false }))
        {
            p.WaitForExit();
            Equal(0, p.ExitCode, "kill -" + name);
        }
    }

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
        Equal(53, exported.Count, "exports in the table");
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
        // Port index 4000 is /dev/ttyS4000, which no machine has.
        Fails(ResultCodes.OpenError, "rf_open_device", () => Reader.Open("/nonexistent/tty", 9600),
              "absent path");
        Fails(ResultCodes.OpenError, "rf_init_device", () => Reader.Init("/nonexistent/tty", 9600),
              "absent path, init");
        Fails(ResultCodes.OpenError, "rf_open_device", () => Reader.Open("", 9600), "empty name");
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

    private static void ResultNamesAndTexts()
    {
        var names = new[]
        {
            Tuple.Create(ResultCodes.Ok, "RF_OK"), Tuple.Create(ResultCodes.Fail, "RF_FAIL"),
            Tuple.Create(ResultCodes.WriteError, "RF_WRITE_ERROR"),
            Tuple.Create(ResultCodes.ReadError, "RF_READ_ERROR"),
            Tuple.Create(ResultCodes.OpenError, "RF_OPEN_ERROR"),
            Tuple.Create(ResultCodes.NoResponse, "RF_NO_RESPONSE"),
            Tuple.Create(ResultCodes.ParamError, "RF_PARAM_ERROR"), Tuple.Create(77, "RF_UNKNOWN"),
        };
        foreach (var n in names)
        {
            Equal(n.Item2, ResultCodes.Name(n.Item1), "name of " + n.Item1);
            True(ResultCodes.Text(n.Item1).Length > 0, "a text for " + n.Item1);
        }
        Equal("unknown result", ResultCodes.Text(77), "text of no code");
        var e = new VelkarException(ResultCodes.NoResponse, "rf_card");
        Equal("rf_card returned RF_NO_RESPONSE (-132): " + ResultCodes.Text(-132), e.Message, "message");
        Equal("RF_NO_RESPONSE", e.ResultName, "the exception's name");
    }

    private static void ProbeAndSearch()
    {
        string plain = Path.GetTempFileName();
        try
        {
            var cases = new[]
            {
                Tuple.Create(device, ProbeOutcome.Reader, 9600),
                Tuple.Create("/nonexistent/velkar-tty", ProbeOutcome.NoDevice, 0),
                Tuple.Create(plain, ProbeOutcome.NotSerial, 0),
            };
            foreach (var c in cases)
            {
                ProbeResult r = Ports.Probe(c.Item1);
                Equal(c.Item1, r.Device, c.Item1 + ": device");
                Equal(c.Item2, r.Outcome, c.Item1 + ": outcome");
                Equal(c.Item3, r.Baud, c.Item1 + ": baud");
                Equal(c.Item2 == ProbeOutcome.Reader, r.Found, c.Item1 + ": found");
            }
            ProbeResult[] all = Ports.FindReaders(device, "/nonexistent/velkar-tty", device);
            var ours = all.Where(r => r.Device == device).ToList();
            Equal(1, ours.Count, "a device named twice is probed once");
            Equal(9600, ours[0].Baud, "the simulator's rate");
            Equal("/nonexistent/velkar-tty", all[all.Length - 1].Device, "the extras come last");
            Equal(ProbeOutcome.NoDevice, all[all.Length - 1].Outcome, "the missing one");
            Throws<ArgumentException>(() => Ports.Probe("/dev/null\0x"), "a zero in the name");
            using (var r = Open()) Equal(FreshSerial, r.Card(), "the reader works after the probes");
        }
        finally
        {
            File.Delete(plain);
        }
    }

    private static void ListIsTheLibrarysListing()
    {
        PortInfo[] ports = Ports.List();
        Equal(ports.Length, NativeCount(), "as many ports as the library counts");
        foreach (PortInfo p in ports)
        {
            True(p.Device.Length > 0, "every port has a device name");
            Equal(p.Kind == PortKind.Usb, p.Vid.HasValue, p.Device + ": a USB port has its IDs");
        }
        var sorted = ports.Select(p => p.Device).OrderBy(d => d, StringComparer.Ordinal).ToList();
        True(sorted.SequenceEqual(ports.Select(p => p.Device)), "sorted by device name");
    }

    [DllImport("velkar", CallingConvention = CallingConvention.Winapi)]
    private static extern int rf_list_ports(IntPtr ports, int capacity);

    private static int NativeCount()
    {
        return rf_list_ports(IntPtr.Zero, 0);
    }

    private static void TraceShowsEveryFrame()
    {
        byte[] key = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
        using (var r = Open())
        {
            foreach (bool keys in new[] { false, true })
            {
                var frames = new List<Tuple<TraceDirection, int, byte[], ulong>>();
                FrameTrace.Set((direction, handle, bytes, time) =>
                {
                    lock (frames) frames.Add(Tuple.Create(direction, handle, bytes, time));
                }, keys);
                True(FrameTrace.IsSet, "installed");
                try
                {
                    Equal(FreshSerial, r.Card(), "card");
                    r.LoadKey(Reader.KeyA, 1, key);
                    r.Beep(1);
                }
                finally
                {
                    FrameTrace.Clear();
                }
                True(!FrameTrace.IsSet, "removed");
                r.Beep(1);  // not traced
                List<Tuple<TraceDirection, int, byte[], ulong>> got;
                lock (frames) got = frames.ToList();
                string what = keys ? "keys shown: " : "keys masked: ";
                Equal(6, got.Count, what + "a request and a response for each of three commands");
                for (int i = 0; i < got.Count; i++)
                {
                    Equal(i % 2 == 0 ? TraceDirection.Sent : TraceDirection.Received, got[i].Item1,
                          what + "direction of frame " + i);
                    Equal(r.Handle, got[i].Item2, what + "handle of frame " + i);
                    if (i > 0) True(got[i].Item4 >= got[i - 1].Item4, what + "time goes forward");
                }
                int withKey = got.Count(f => Contains(f.Item3, key));
                Equal(keys ? 1 : 0, withKey, what + "frames that show the key");
            }
            // A handler that throws does not stop the command.
            FrameTrace.Set((d, h, b, t) => { throw new InvalidOperationException("from the trace"); });
            try
            {
                Equal(FreshSerial, r.Card(), "card with a throwing handler");
            }
            finally
            {
                FrameTrace.Clear();
            }
        }
    }

    private static bool Contains(byte[] haystack, byte[] needle)
    {
        for (int i = 0; i + needle.Length <= haystack.Length; i++)
            if (haystack.Skip(i).Take(needle.Length).SequenceEqual(needle)) return true;
        return false;
    }

    // --- card events ---

    // Seconds after which a wait that should have ended counts as hung: the
    // times asserted are lower bounds that a signal sent late guarantees,
    // and this generous upper bound against a hang.
    private static readonly TimeSpan Hang = TimeSpan.FromSeconds(20);

    // Runs body on a thread `seconds` from now; the returned thread is joined
    // by the caller.
    private static Thread Later(double seconds, Action body)
    {
        var t = new Thread(() =>
        {
            Thread.Sleep(TimeSpan.FromSeconds(seconds));
            body();
        });
        t.Start();
        return t;
    }

    // call() gives expected after at least `atLeast` seconds, and does not hang.
    private static void Waits<T>(T expected, double atLeast, Func<T> call, string what)
    {
        var clock = Stopwatch.StartNew();
        T got = call();
        clock.Stop();
        Equal(expected, got, what);
        True(clock.Elapsed >= TimeSpan.FromSeconds(atLeast),
             what + ": returned after " + clock.Elapsed + ", before " + atLeast + " s");
        True(clock.Elapsed < Hang, what + ": took " + clock.Elapsed);
    }

    // The next event, within Hang; its wall time between the readings taken
    // just before asking (or `seenFrom`, for an event seen by the same poll
    // as the one before it) and just after it came.
    private static CardEvent Next(IEnumerator<CardEvent> events, CardEventKind kind, uint? serial,
                                  string what, DateTime? seenFrom = null)
    {
        DateTime before = seenFrom ?? DateTime.UtcNow;
        var clock = Stopwatch.StartNew();
        True(events.MoveNext(), what + ": the iteration ended");
        DateTime after = DateTime.UtcNow;
        True(clock.Elapsed < Hang, what + ": took " + clock.Elapsed);
        CardEvent e = events.Current;
        Equal(kind, e.Kind, what + ": kind");
        Equal(serial, e.Serial, what + ": serial");
        Equal(DateTimeKind.Utc, e.WallTime.Kind, what + ": a UTC time");
        True(before <= e.WallTime && e.WallTime <= after,
             what + ": " + e.WallTime.ToString("o") + " not between " + before.ToString("o") +
             " and " + after.ToString("o"));
        True(Regex.IsMatch(e.IsoTime, @"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$"),
             what + ": ISO 8601 form: " + e.IsoTime);
        DateTime parsed = DateTime.ParseExact(e.IsoTime, "yyyy-MM-dd'T'HH:mm:ss.fff'Z'",
                                              CultureInfo.InvariantCulture,
                                              DateTimeStyles.AdjustToUniversal |
                                                  DateTimeStyles.AssumeUniversal);
        Equal(e.WallTime.Ticks / TimeSpan.TicksPerMillisecond,
              parsed.Ticks / TimeSpan.TicksPerMillisecond, what + ": the text is the wall time");
        Equal(kind == CardEventKind.ReaderGone, e.Error != null, what + ": an error only when gone");
        Equal(e.MonotonicNanoseconds / 100, e.Monotonic.Ticks, what + ": the two monotonic forms");
        return e;
    }

    private static void WaitForCardAndForRemoval()
    {
        using (var r = Open())
        {
            // A card in the field is returned at once, even with no time to
            // wait, also a halted one: the polls ask for every card.
            Equal((uint?)FreshSerial, r.WaitForCard(TimeSpan.Zero), "a card in the field");
            r.Halt();
            Equal((uint?)FreshSerial, r.WaitForCard(TimeSpan.Zero), "a halted card");
            Waits(false, 0.5, () => r.WaitForRemoval(TimeSpan.FromSeconds(0.5)), "the card stays");
            Signal("USR2");
            try
            {
                Equal(true, r.WaitForRemoval(Hang), "the card was taken out");
                Equal(true, r.WaitForRemoval(TimeSpan.Zero), "an empty field, confirmed");
                Waits((uint?)null, 0.5, () => r.WaitForCard(TimeSpan.FromSeconds(0.5)),
                      "no card: the wait times out");
                Equal((uint?)null, r.WaitForCard(TimeSpan.Zero), "no card, looked once");
                // The card comes back a second from now: the wait polls until then.
                var clock = Stopwatch.StartNew();
                Thread back = Later(1.0, () => Signal("USR1"));
                uint? got = r.WaitForCard(Hang);
                back.Join();
                Equal((uint?)FreshSerial, got, "the card put back");
                True(clock.Elapsed >= TimeSpan.FromSeconds(1.0), "not before it was put back");
            }
            finally
            {
                Signal("USR1");
            }
            Throws<ArgumentOutOfRangeException>(() => r.WaitForCard(TimeSpan.FromSeconds(-1)),
                                                "a negative timeout");
            Throws<ArgumentOutOfRangeException>(() => r.Events(TimeSpan.FromMilliseconds(-5)),
                                                "a negative quiet time, refused at once");
        }
        var closed = Open();
        closed.Dispose();
        Throws<ObjectDisposedException>(() => closed.WaitForCard(TimeSpan.Zero), "closed: wait");
        Throws<ObjectDisposedException>(() => closed.Events(), "closed: events, at once");
    }

    private static void EventsCarryTheSerialAndTheirTime()
    {
        using (var r = Open())
        using (IEnumerator<CardEvent> events = r.Events(Hang).GetEnumerator())
        {
            try
            {
                CardEvent first = Next(events, CardEventKind.CardIn, FreshSerial,
                                       "the card in the field at the start");
                Signal("USR2");
                CardEvent gone = Next(events, CardEventKind.CardOut, FreshSerial, "taken out");
                Signal("USR1");
                CardEvent back = Next(events, CardEventKind.CardIn, FreshSerial, "put back");
                True(first.MonotonicNanoseconds < gone.MonotonicNanoseconds &&
                         gone.MonotonicNanoseconds < back.MonotonicNanoseconds,
                     "monotonic times go up: " + first.MonotonicNanoseconds + ", " +
                         gone.MonotonicNanoseconds + ", " + back.MonotonicNanoseconds);
                True(first.WallTime <= gone.WallTime && gone.WallTime <= back.WallTime,
                     "wall times in order");
            }
            finally
            {
                Signal("USR1");
            }
        }
    }

    private static void EventsEndAfterTheQuietTimeAndOnClose()
    {
        using (var r = Open())
        {
            // The card is there at once; then nothing happens for a second.
            var clock = Stopwatch.StartNew();
            var all = r.Events(TimeSpan.FromSeconds(1)).ToList();
            clock.Stop();
            Equal(1, all.Count, "one event, then the quiet time ends the iteration");
            Equal(CardEventKind.CardIn, all[0].Kind, "the card in the field");
            True(clock.Elapsed >= TimeSpan.FromSeconds(1.0) && clock.Elapsed < Hang,
                 "ended after " + clock.Elapsed);
            // Closing from another thread ends an iteration with no end of its own.
            clock.Restart();
            Thread closer = Later(1.0, r.Close);
            var events = r.Events().ToList();
            closer.Join();
            Equal(1, events.Count, "the card, then the close ends it");
            True(clock.Elapsed >= TimeSpan.FromSeconds(1.0) && clock.Elapsed < Hang,
                 "ended by the close after " + clock.Elapsed);
        }
    }

    private static void AReaderThatGoesSilentIsGoneThenBack()
    {
        // rf_open_device reopens the terminal whether the reader answers or
        // not, so a stopped simulator is a reader that stopped answering.
        using (var r = Open())
        using (IEnumerator<CardEvent> events = r.Events(Hang).GetEnumerator())
        {
            try
            {
                Next(events, CardEventKind.CardIn, FreshSerial, "the card");
                Signal("STOP");
                CardEvent gone = Next(events, CardEventKind.ReaderGone, null, "silent");
                Equal(ResultCodes.NoResponse, gone.Error.Code, "gone: how");
                Equal("rf_card", gone.Error.Function, "gone: which call");
                Signal("CONT");
                CardEvent back = Next(events, CardEventKind.ReaderBack, null, "answering again");
                // A card that was there is not known to have stayed: it comes
                // in again, seen by the poll that found the reader back.
                CardEvent card = Next(events, CardEventKind.CardIn, FreshSerial, "the card again",
                                      back.WallTime);
                True(gone.MonotonicNanoseconds < back.MonotonicNanoseconds &&
                         back.MonotonicNanoseconds <= card.MonotonicNanoseconds,
                     "monotonic times in order");
                True(r.Handle >= 0, "the reader has a handle again");
            }
            finally
            {
                Signal("CONT");
            }
        }
    }
}
