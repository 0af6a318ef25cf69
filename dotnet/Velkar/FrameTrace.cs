// The trace of the process (rf_set_trace), frames and the library's notes,
// handed to a .NET delegate.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Velkar
{
    /// <summary>The direction of a trace entry: a frame sent or received,
    /// or a note of the library's own (a decision it took: the rate found,
    /// a purge, a retry).</summary>
    public enum TraceDirection
    {
        Sent = 1,
        Received = 2,
        Note = 3,
    }

    /// <summary>One entry of the trace: a frame, or a note with its Text.</summary>
    public sealed class TraceRecord
    {
        internal TraceRecord(TraceDirection direction, int handle, byte[] bytes, ulong timeNs)
        {
            Direction = direction;
            Handle = handle;
            Bytes = bytes;
            TimeNs = timeNs;
            Text = direction == TraceDirection.Note ? Encoding.UTF8.GetString(bytes) : null;
        }

        public TraceDirection Direction { get; private set; }
        /// <summary>The device handle the entry is about.</summary>
        public int Handle { get; private set; }
        /// <summary>A frame's bytes; for a note, its text's bytes.</summary>
        public byte[] Bytes { get; private set; }
        /// <summary>A monotonic clock in nanoseconds whose zero is arbitrary.</summary>
        public ulong TimeNs { get; private set; }
        /// <summary>For a Note, its text; null for a frame.</summary>
        public string Text { get; private set; }
        public bool IsNote { get { return Direction == TraceDirection.Note; } }

        public override string ToString()
        {
            return Direction + " " + Handle + ": " + (IsNote ? Text : BitConverter.ToString(Bytes));
        }
    }

    /// <summary>The frame trace of every Reader of the process (rf_set_trace).</summary>
    public static class FrameTrace
    {
        /// <summary>Called for every request frame written and every response
        /// read (the library's notes are not handed to it: see SetRecords),
        /// in the thread that runs the command; timeNs is a monotonic clock in
        /// nanoseconds whose zero is arbitrary.</summary>
        public delegate void Handler(TraceDirection direction, int handle, byte[] bytes, ulong timeNs);

        private static readonly object sync = new object();
        // The delegate the library calls, kept alive while it is installed.
        private static NativeMethods.TraceHook installed;

        /// <summary>Install handler, replacing the trace before it; null removes
        /// it. Key bytes show as 0x00 unless keys is true. When Set returns, the
        /// previous handler is not running and is not called again. An
        /// exception the handler throws is caught and dropped, never passed
        /// into the library. A handler must not call Set.</summary>
        public static void Set(Handler handler, bool keys = false)
        {
            Install(handler == null ? (Action<TraceRecord>)null : record =>
            {
                if (!record.IsNote) handler(record.Direction, record.Handle, record.Bytes, record.TimeNs);
            }, keys ? Keys : 0);
        }

        /// <summary>As Set, with every entry as a TraceRecord: the frames, and
        /// the library's notes (Direction Note, the words in Text, never a
        /// key) on the decisions it takes on a connection: the line rate a
        /// start found and its switch, a network server's answers, a network
        /// purge confirmed or not. A note of an open that fails has handle -1.</summary>
        public static void SetRecords(Action<TraceRecord> handler, bool keys = false)
        {
            Install(handler, (keys ? Keys : 0) | Notes);
        }

        // rf_set_trace's flags: key bytes as they are; the notes too.
        private const int Keys = 1, Notes = 4;

        private static void Install(Action<TraceRecord> handler, int flags)
        {
            NativeMethods.TraceHook hook = null;
            if (handler != null)
            {
                hook = (context, direction, handle, bytes, length, timeNs) =>
                {
                    try
                    {
                        var copy = new byte[Math.Max(length, 0)];
                        if (copy.Length > 0) Marshal.Copy(bytes, copy, 0, copy.Length);
                        handler(new TraceRecord((TraceDirection)direction, handle, copy, timeNs));
                    }
                    catch (Exception)
                    {
                        // The library has no way to take an exception.
                    }
                };
            }
            lock (sync)
            {
                int code = NativeMethods.rf_set_trace(hook, IntPtr.Zero, hook == null ? 0 : flags);
                if (code != ResultCodes.Ok) throw new VelkarException(code, "rf_set_trace");
                installed = hook;  // the one before is no longer called: it may go
            }
        }

        /// <summary>True while a handler set here is installed.</summary>
        public static bool IsSet
        {
            get { lock (sync) return installed != null; }
        }

        /// <summary>Remove the trace.</summary>
        public static void Clear()
        {
            Install(null, 0);
        }
    }
}
