// Result names and texts, the probe and the search, the port listing and
// the frame trace.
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

    private static void TraceNotesComeApartFromFrames()
    {
        var records = new List<TraceRecord>();
        int handle;
        FrameTrace.SetRecords(x => { lock (records) records.Add(x); });
        try
        {
            // The start finds the reader's rate and switches it.
            using (var r = Reader.Init(device, 19200))
            {
                handle = r.Handle;
                Equal(FreshSerial, r.Card(), "card at 19200");
            }
        }
        finally
        {
            FrameTrace.Clear();
        }
        List<TraceRecord> got;
        lock (records) got = records.ToList();
        var notes = got.Where(x => x.IsNote).ToList();
        string all = string.Join(" | ", notes.Select(n => n.Text));
        True(notes.Any(n => n.Text.Contains("rate")), "the start's rate is noted: " + all);
        foreach (TraceRecord n in notes)
        {
            Equal(TraceDirection.Note, n.Direction, "a note's direction");
            Equal(handle, n.Handle, "a note on the handle the open handed out: " + n.Text);
            True(n.Text.Length > 0 && n.Text.Length <= 80, "a short text: " + n.Text);
            Equal(n.Text, System.Text.Encoding.ASCII.GetString(n.Bytes), "the text is the bytes");
        }
        var frames = got.Where(x => !x.IsNote).ToList();
        True(frames.Count >= 2 && frames.All(f => f.Text == null &&
                                                  (f.Direction == TraceDirection.Sent ||
                                                   f.Direction == TraceDirection.Received)),
             "frames are frames, without text: " + frames.Count);
        for (int i = 1; i < got.Count; i++)
            True(got[i].TimeNs >= got[i - 1].TimeNs, "notes and frames in time order");

        // A frame handler is not handed the notes.
        var seen = new List<TraceDirection>();
        FrameTrace.Set((d, h, b, time) => { lock (seen) seen.Add(d); });
        try
        {
            using (var r = Reader.Init(device, 9600)) Equal(FreshSerial, r.Card(), "card at 9600");
        }
        finally
        {
            FrameTrace.Clear();
        }
        lock (seen)
            True(seen.Count >= 2 && seen.All(d => d != TraceDirection.Note),
                 "frames only: " + string.Join(",", seen));
    }

    private static bool Contains(byte[] haystack, byte[] needle)
    {
        for (int i = 0; i + needle.Length <= haystack.Length; i++)
            if (haystack.Skip(i).Take(needle.Length).SequenceEqual(needle)) return true;
        return false;
    }
}
