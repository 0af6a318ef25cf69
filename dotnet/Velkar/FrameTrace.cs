// The frame trace of the process (rf_set_trace), handed to a .NET delegate.
using System;
using System.Runtime.InteropServices;

namespace Velkar
{
    /// <summary>The direction of a traced frame.</summary>
    public enum TraceDirection
    {
        Sent = 1,
        Received = 2,
    }

    /// <summary>The frame trace of every Reader of the process (rf_set_trace).</summary>
    public static class FrameTrace
    {
        /// <summary>Called for every request frame written and every response
        /// read, in the thread that runs the command; timeNs is a monotonic
        /// clock in nanoseconds whose zero is arbitrary.</summary>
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
            NativeMethods.TraceHook hook = null;
            if (handler != null)
            {
                hook = (context, direction, handle, bytes, length, timeNs) =>
                {
                    try
                    {
                        var copy = new byte[Math.Max(length, 0)];
                        if (copy.Length > 0) Marshal.Copy(bytes, copy, 0, copy.Length);
                        handler((TraceDirection)direction, handle, copy, timeNs);
                    }
                    catch (Exception)
                    {
                        // The library has no way to take an exception.
                    }
                };
            }
            lock (sync)
            {
                int code = NativeMethods.rf_set_trace(hook, IntPtr.Zero, keys ? 1 : 0);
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
            Set(null);
        }
    }
}
