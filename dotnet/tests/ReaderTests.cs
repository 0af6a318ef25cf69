// The .NET binding against velkar-sim: every declaration resolved in the
// library that was built, a card session through the Reader, the result
// codes as VelkarException, the width checks, Dispose, and the card events
// with their times.
//
//   mono VelkarTests.exe DEVICE EXPORTS LIBRARY SIM_PID SIM
//
// DEVICE is the simulator's terminal (velkar-sim --announce, a fresh card),
// EXPORTS the export table api/exports.txt, LIBRARY the libvelkar.so the
// binding must load, and SIM_PID the simulator's process, which is sent
// SIGUSR2 and SIGUSR1 to take the card out and put it back, and SIGSTOP and
// SIGCONT to make the reader go silent and come back. SIM is the velkar-sim
// program, started again by the tests that need a card of their own.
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

internal static partial class ReaderTests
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
        if (args.Length != 5)
        {
            Console.Error.WriteLine("usage: VelkarTests.exe DEVICE EXPORTS LIBRARY SIM_PID SIM");
            return 2;
        }
        device = args[0];
        exportsPath = args[1];
        libraryPath = Path.GetFullPath(args[2]);
        simPid = int.Parse(args[3]);
        simPath = args[4];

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
            Test("OpenFailuresSayWhy", OpenFailuresSayWhy),
            Test("AReopenThatFailsSaysWhy", AReopenThatFailsSaysWhy),
            Test("WrongWidthsAreRefusedBeforeTheCall", WrongWidthsAreRefused),
            Test("DisposeClosesTheHandleOnce", DisposeClosesTheHandleOnce),
            Test("InitFindsTheReaderAndSwitchesItsRate", InitSwitchesTheRate),
            Test("ResultNamesAndTextsComeFromTheLibrary", ResultNamesAndTexts),
            Test("ProbeAndSearchGiveTheRateOrTheReason", ProbeAndSearch),
            Test("ListIsTheLibrarysListing", ListIsTheLibrarysListing),
            Test("TraceShowsEveryFrameOnceWithKeysMasked", TraceShowsEveryFrame),
            Test("TraceNotesComeApartFromFrames", TraceNotesComeApartFromFrames),
            Test("WaitForCardAndForRemoval", WaitForCardAndForRemoval),
            Test("EventsCarryTheSerialAndTheirTime", EventsCarryTheSerialAndTheirTime),
            Test("EventsEndAfterTheQuietTimeAndOnClose", EventsEndAfterTheQuietTimeAndOnClose),
            Test("AReaderThatGoesSilentIsGoneThenBack", AReaderThatGoesSilentIsGoneThenBack),
            Test("AnNfcImageIsTheCardItDescribes", AnNfcImageIsTheCardItDescribes),
            Test("ADumpIsTheCardTheImageDescribes", ADumpIsTheCardTheImageDescribes),
            Test("PartialImagesKeepTheirGaps", PartialImagesKeepTheirGaps),
            Test("ErrorsNameFileAndLineNeverAKey", ErrorsNameFileAndLineNeverAKey),
            Test("KeyFilesOfTheFieldsTools", KeyFilesOfTheFieldsTools),
            Test("AccessConditions", AccessConditions),
            Test("RestoreWritesDataUnderTheSafetyRules", RestoreWritesDataUnderTheSafetyRules),
            Test("DumpAndRestoreWithNoCard", DumpAndRestoreWithNoCard),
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
}
