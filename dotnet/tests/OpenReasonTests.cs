// Why an open failed, as the open met it: devices that are missing, names the
// library does not take, a terminal where nothing answers, and a reopen of a
// device that went away.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using Velkar;

internal static partial class ReaderTests
{
    // The words for each outcome, as the library's documentation gives them.
    private static readonly Dictionary<ProbeOutcome, string> OutcomeWords =
        new Dictionary<ProbeOutcome, string>
        {
            { ProbeOutcome.Reader, "a reader answered" },
            { ProbeOutcome.NoDevice, "no such device" },
            { ProbeOutcome.Permission, "permission denied" },
            { ProbeOutcome.Busy, "in use by another program" },
            { ProbeOutcome.NotSerial, "not a serial device" },
            { ProbeOutcome.NoReader, "no reader answered at 9600 or 19200 baud" },
            { ProbeOutcome.BadName, "a device string velkar does not understand" },
            { ProbeOutcome.NotOpened, "the device could not be opened" },
        };

    private static void OpenFailuresSayWhy()
    {
        string plain = Path.GetTempFileName();
        string tooLong = "/dev/" + new string('x', 300);
        using (var silent = new SilentTerminal())
        {
            try
            {
                // device, Init (else Open), the outcome the failure must carry
                var cases = new[]
                {
                    Tuple.Create("/nonexistent/velkar-tty", false, ProbeOutcome.NoDevice),
                    Tuple.Create("/nonexistent/velkar-tty", true, ProbeOutcome.NoDevice),
                    Tuple.Create("", false, ProbeOutcome.BadName),
                    Tuple.Create(tooLong, true, ProbeOutcome.BadName),
                    Tuple.Create("usb:zz", false, ProbeOutcome.BadName),
                    Tuple.Create(plain, false, ProbeOutcome.NotSerial),
                    // Opens (nothing is asked of the reader), but no reader answers the start.
                    Tuple.Create(silent.Path, true, ProbeOutcome.NoReader),
                };
                foreach (var c in cases)
                {
                    string name = c.Item1, what = (c.Item2 ? "Init " : "Open ") +
                                                  (name.Length > 40 ? name.Substring(0, 40) + "..." : name);
                    string function = c.Item2 ? "rf_init_device_ex" : "rf_open_device_ex";
                    var e = Throws<VelkarException>(() =>
                    {
                        using (c.Item2 ? Reader.Init(name, 9600) : Reader.Open(name, 9600)) { }
                    }, what);
                    Equal(ResultCodes.OpenError, e.Code, what + ": code");
                    Equal(function, e.Function, what + ": function");
                    True(e.Probe != null, what + ": the reason is there");
                    Equal(c.Item3, e.Probe.Outcome, what + ": outcome (" + e.Probe + ")");
                    Equal(0, e.Probe.Baud, what + ": no rate");
                    Equal(OutcomeWords[c.Item3], e.Probe.Reason, what + ": the outcome's words");
                    True(name.StartsWith(e.Probe.Device, StringComparison.Ordinal) &&
                             (name.Length < 200 ? e.Probe.Device == name : e.Probe.Device.Length > 0),
                         what + ": the device as given (cut to fit): " + e.Probe.Device);
                    Equal(function + " returned RF_OPEN_ERROR (-130): " + ResultCodes.Text(-130) + ": " +
                              e.Probe,
                          e.Message, what + ": message");
                    Equal(e.Probe.Detail, e.Detail, what + ": the exception's detail");
                    if (c.Item3 == ProbeOutcome.NoReader)
                        True(e.Probe.Detail.Length > 0,
                             what + ": a start that failed says what its probes saw: " + e.Message);
                }
                // Open only opens: the silent terminal opens.
                using (var r = Reader.Open(silent.Path, 9600)) True(r.Handle >= 0, "opened");
            }
            finally
            {
                File.Delete(plain);
            }
        }
        ProbeResult found = Ports.Probe(device);
        Equal(OutcomeWords[ProbeOutcome.Reader], found.Reason, "a probe's words too");
    }

    private static void AReopenThatFailsSaysWhy()
    {
        string link = Path.Combine(Path.GetTempPath(),
                                   "velkar-dotnet-" + Process.GetCurrentProcess().Id + ".tty");
        Link(device, link);
        try
        {
            using (var r = Reader.Open(link, 9600))
            {
                Equal(FreshSerial, r.Card(), "card through the link");
                File.Delete(link);
                var e = Throws<VelkarException>(r.Reopen, "reopen of a device that went away");
                Equal("rf_open_device_ex", e.Function, "reopened as it was opened");
                Equal(ProbeOutcome.NoDevice, e.Probe.Outcome, "why: " + e.Message);
                Equal(link, e.Probe.Device, "the device named");
                Equal(-1, r.Handle, "no handle meanwhile");
                var call = Throws<VelkarException>(() => r.Card(), "a call with no handle");
                Equal(e.Message, call.Message, "a call says why there is no handle");
                Equal(ProbeOutcome.NoDevice, call.Probe.Outcome, "with the reason");
                Link(device, link);
                r.Reopen();
                Equal(FreshSerial, r.Card(), "card after the device is back");
            }
        }
        finally
        {
            File.Delete(link);
        }
    }

    private static void Link(string target, string link)
    {
        using (var p = Process.Start(new ProcessStartInfo("ln", "-sfn \"" + target + "\" \"" + link + "\"")
               { UseShellExecute = false }))
        {
            p.WaitForExit();
            Equal(0, p.ExitCode, "ln -s");
        }
    }

    // A pseudo-terminal whose other side is held open and never answers.
    private sealed class SilentTerminal : IDisposable
    {
        private const int ReadWrite = 2, NoControllingTerminal = 0x100;
        private readonly int master;

        [DllImport("libc", SetLastError = true)]
        private static extern int posix_openpt(int flags);
        [DllImport("libc", SetLastError = true)]
        private static extern int grantpt(int fd);
        [DllImport("libc", SetLastError = true)]
        private static extern int unlockpt(int fd);
        [DllImport("libc", SetLastError = true)]
        private static extern IntPtr ptsname(int fd);
        [DllImport("libc")]
        private static extern int close(int fd);

        internal SilentTerminal()
        {
            master = posix_openpt(ReadWrite | NoControllingTerminal);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                throw new Exception("no pseudo-terminal: errno " + Marshal.GetLastWin32Error());
            Path = Marshal.PtrToStringAnsi(ptsname(master));
        }

        internal string Path { get; private set; }

        public void Dispose()
        {
            close(master);
        }
    }
}
