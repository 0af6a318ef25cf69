// Velkar: the velkar card reader library from .NET.
//
//     using (var reader = Velkar.Reader.Init("/dev/ttyUSB0", 19200))   // rf_init_device_ex
//     {
//         uint serial = reader.Card();
//         reader.LoadKey(Velkar.Reader.KeyA, 1, new byte[] { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
//         reader.Authentication(Velkar.Reader.KeyA, 1);
//         byte[] data = reader.Read(4);                                   // 16 bytes
//     }                                                                   // rf_exit
//
// Every library function rf_NAME is the Reader method Name (rf_HL_read is
// HLRead, GetSN is GetSN, rf_beep1 is Beep1); rf_init, rf_open,
// rf_init_device_ex and rf_open_device_ex are Reader.Init and Reader.Open
// (a failed open's VelkarException carries why, as Probe), rf_exit is
// Dispose, and rf_lib_ver and rf_CalPWD, which need no reader, are the
// static methods Reader.LibVer and Reader.CalPWD. A call that does not
// return RF_OK throws VelkarException with the result code. Arrays and hex
// text are checked for their exact width before the call (ArgumentException),
// because the library reads and writes fixed widths whatever it is given.
//
// Ports.List, Ports.Probe and Ports.FindReaders list the serial ports and
// find the reader on them; Reader.Open and Reader.Init also take
// "usb:VID:PID[:SERIAL]" and "auto"; FrameTrace.Set hands every frame to a
// handler, FrameTrace.SetRecords the library's notes too. Reader.WaitForCard,
// WaitForRemoval and Events give the card events, each CardEvent with its
// time, as the velkar tool's watch does. CardImage, KeyFile and Access are
// the card library (images of every format the tool reads, key files,
// access conditions); Reader.Dump and Reader.Restore read and write a whole
// card. Messages name and word result codes as the library does
// (rf_result_name, rf_result_text).
//
// The library is loaded by the name "velkar": libvelkar.so on Linux,
// velkar.dll on Windows. Only the API surface of .NET Standard 2.0 is used,
// so these files build with Mono's mcs as well as with the .NET SDK.
using System;
using System.Text;
using System.Threading;

namespace Velkar
{
    /// <summary>An open connection to a reader. Dispose (or a using block)
    /// calls rf_exit once; later calls throw ObjectDisposedException. Calls
    /// on one Reader from several threads take turns, because the library
    /// forbids overlapping calls on one handle; different Readers are
    /// independent.</summary>
    public sealed partial class Reader : IDisposable
    {
        // Mode bytes as the reader reads them; the library passes every mode
        // byte on unchanged.
        public const byte KeyA = 0;
        public const byte KeyB = 4;
        public const byte RequestIdle = 0;
        public const byte RequestAll = 1;

        // Held for every call and for the close: a call never meets a handle
        // closed under it, and the finalizer cannot close the handle while a
        // call that no longer refers to the Reader is still in the library.
        private readonly object sync = new object();
        private int handle;
        // Set once by Close; handle is also -1 between a reader that went
        // away and a reopen that succeeded, which is not closed.
        private volatile bool closed;
        // Set by Close so that a wait between polls ends at once.
        private readonly ManualResetEventSlim closing = new ManualResetEventSlim(false);
        // How the device was opened, to open it again the same way; the
        // error of the last open that failed, which is why there is no handle.
        private readonly Opener opener;
        private VelkarException lost;

        private Reader(int handle, Opener opener)
        {
            this.handle = handle;
            this.opener = opener;
        }

        ~Reader()
        {
            Close();
        }

        /// <summary>rf_init_device_ex: open the device (e.g. "/dev/ttyUSB0",
        /// "COM3"), find the reader and switch it to baud (9600 or 19200). A
        /// device that does not open, or where no reader answers, throws a
        /// VelkarException whose Probe says why, as the attempt met it (no
        /// second probe).</summary>
        public static Reader Init(string device, int baud)
        {
            string name = DeviceName(device);
            return Started(new Opener(
                "rf_init_device_ex",
                (ref NativeMethods.ProbeResult why) => NativeMethods.rf_init_device_ex(name, baud, ref why),
                "rf_init_device", () => NativeMethods.rf_init_device(name, baud)));
        }

        /// <summary>rf_init: as Init(device, baud) with a port index (0 is
        /// /dev/ttyS0 or COM1).</summary>
        public static Reader Init(int port, int baud)
        {
            return Started(new Opener("rf_init", () => NativeMethods.rf_init(port, baud)));
        }

        /// <summary>rf_open_device_ex: open the device at line rate baud
        /// without talking to the reader (so baud must be the rate it listens
        /// at). A device that does not open throws a VelkarException whose
        /// Probe says why.</summary>
        public static Reader Open(string device, int baud)
        {
            string name = DeviceName(device);
            return Started(new Opener(
                "rf_open_device_ex",
                (ref NativeMethods.ProbeResult why) => NativeMethods.rf_open_device_ex(name, baud, ref why),
                "rf_open_device", () => NativeMethods.rf_open_device(name, baud)));
        }

        /// <summary>rf_open: as Open(device, baud) with a port index.</summary>
        public static Reader Open(int port, int baud)
        {
            return Started(new Opener("rf_open", () => NativeMethods.rf_open(port, baud)));
        }

        /// <summary>The device handle; -1 once closed.</summary>
        public int Handle
        {
            get { lock (sync) return handle; }
        }

        /// <summary>True once Close or Dispose was called.</summary>
        public bool IsClosed
        {
            get { return closed; }
        }

        /// <summary>rf_exit, once. Closing again does nothing: the number could
        /// by then belong to another open file. Closing from another thread
        /// ends an iteration of Events and makes a waiting WaitForCard or
        /// WaitForRemoval throw ObjectDisposedException, within a poll.</summary>
        public void Close()
        {
            closed = true;
            closing.Set();
            lock (sync)
            {
                if (handle < 0) return;
                int open = handle;
                handle = -1;
                NativeMethods.rf_exit(open);
            }
        }

        /// <summary>Close the handle and open the device again as Open or Init
        /// opened it (the same function, device and rate): for a reader that
        /// went away and is back. Throws the open function's VelkarException
        /// when it does not open; the Reader then has no handle, and its
        /// calls throw that error, until a reopen succeeds.</summary>
        public void Reopen()
        {
            if (TryReopen() < 0) throw lost.Again();
        }

        private int TryReopen()
        {
            lock (sync)
            {
                if (closed) throw new ObjectDisposedException("Velkar.Reader", "the reader is closed");
                if (handle >= 0)
                {
                    int old = handle;
                    handle = -1;
                    NativeMethods.rf_exit(old);
                }
                VelkarException failure;
                int code = opener.Open(out failure);
                if (code >= 0)
                    handle = code;
                else
                    lost = failure;
                return code;
            }
        }

        public void Dispose()
        {
            Close();
            GC.SuppressFinalize(this);
        }

        // --- functions that need no reader ---

        /// <summary>rf_lib_ver: the library's version text, e.g. "ZAV_K8LIB_V3.00".</summary>
        public static string LibVer()
        {
            var version = new byte[16];
            Check(NativeMethods.rf_lib_ver(version), "rf_lib_ver");
            int length = Array.IndexOf(version, (byte)0);
            return Encoding.ASCII.GetString(version, 0, length < 0 ? version.Length : length);
        }

        /// <summary>rf_CalPWD: the 6-byte key computed from the four bytes of
        /// number.</summary>
        public static byte[] CalPWD(int number)
        {
            var key = new byte[6];
            NativeMethods.rf_CalPWD(number, key);
            return key;
        }

        /// <summary>rf_CalPWD for a number given unsigned, such as a card's
        /// serial number: the same four bytes, the same key.</summary>
        public static byte[] CalPWD(uint number)
        {
            return CalPWD(unchecked((int)number));
        }

        // --- reader device ---

        /// <summary>rf_config: two configuration bytes (0xC6 or 0xD6, then 0x0E).</summary>
        public void Config(byte mode, byte value)
        {
            lock (sync) Check(NativeMethods.rf_config(Live(), mode, value), "rf_config");
        }

        /// <summary>rf_get_status: the reader's 14 status bytes.</summary>
        public byte[] GetStatus()
        {
            var status = new byte[14];
            lock (sync) Check(NativeMethods.rf_get_status(Live(), status), "rf_get_status");
            return status;
        }

        /// <summary>rf_beep: sound the buzzer; value is sent as it is.</summary>
        public void Beep(ushort value)
        {
            lock (sync) Check(NativeMethods.rf_beep(Live(), value), "rf_beep");
        }

        /// <summary>rf_beep1: the reader's second buzzer command.</summary>
        public void Beep1(ushort value)
        {
            lock (sync) Check(NativeMethods.rf_beep1(Live(), value), "rf_beep1");
        }

        /// <summary>rf_dispmsg: show message (at most 255 characters, each
        /// U+0000 to U+00FF, sent as that byte) on the reader's display.</summary>
        public void DispMsg(string message)
        {
            if (message == null) throw new ArgumentNullException("message");
            var raw = new byte[message.Length];
            for (int i = 0; i < message.Length; i++)
            {
                if (message[i] > 0xFF)
                    throw new ArgumentException("message must hold characters U+0000 to U+00FF only",
                                                "message");
                raw[i] = (byte)message[i];
            }
            DispMsg(raw);
        }

        /// <summary>rf_dispmsg with the message's bytes (at most 255).</summary>
        public void DispMsg(byte[] message)
        {
            if (message == null) throw new ArgumentNullException("message");
            if (message.Length > 255)
                throw new ArgumentException("message must be at most 255 bytes", "message");
            lock (sync)
                Check(NativeMethods.rf_dispmsg(Live(), (byte)message.Length, message), "rf_dispmsg");
        }

        /// <summary>GetSN: take in a frame the reader sent unasked; its first
        /// four body bytes. Call it before the next command, which would purge
        /// the frame.</summary>
        public uint GetSN()
        {
            uint serial;
            lock (sync) Check(NativeMethods.GetSN(Live(), out serial), "GetSN");
            return serial;
        }

        // --- card activation ---

        /// <summary>rf_card: request, anticollision and select; the card's
        /// serial number.</summary>
        public uint Card(byte mode = RequestAll)
        {
            uint serial;
            lock (sync) Check(NativeMethods.rf_card(Live(), mode, out serial), "rf_card");
            return serial;
        }

        /// <summary>rf_request: the 16-bit answer of a card in the field.</summary>
        public ushort Request(byte mode = RequestAll)
        {
            ushort answer;
            lock (sync) Check(NativeMethods.rf_request(Live(), mode, out answer), "rf_request");
            return answer;
        }

        /// <summary>rf_anticoll: the serial number of one card.</summary>
        public uint Anticoll(byte reserved = 0)
        {
            uint serial;
            lock (sync) Check(NativeMethods.rf_anticoll(Live(), reserved, out serial), "rf_anticoll");
            return serial;
        }

        /// <summary>rf_select: select card serial; the card's answer byte.</summary>
        public byte Select(uint serial)
        {
            byte answer;
            lock (sync) Check(NativeMethods.rf_select(Live(), serial, out answer), "rf_select");
            return answer;
        }

        /// <summary>rf_halt: put the card to sleep.</summary>
        public void Halt()
        {
            lock (sync) Check(NativeMethods.rf_halt(Live()), "rf_halt");
        }

        // --- helpers ---

        private static Reader Started(Opener opener)
        {
            VelkarException failure;
            int handle = opener.Open(out failure);
            if (handle < 0) throw failure;
            return new Reader(handle, opener);
        }

        private delegate int OpenWithReason(ref NativeMethods.ProbeResult why);

        // One way of opening a device, kept to open it again the same way:
        // the form that says why it failed where there is one, else (and
        // with a library built before that form) the plain one.
        private sealed class Opener
        {
            private readonly string name;
            private readonly OpenWithReason withReason;
            private readonly string plainName;
            private readonly Func<int> plain;
            // Set once a library without the forms that say why was met.
            private static volatile bool noReasons;

            internal Opener(string name, Func<int> plain)
                : this(null, null, name, plain)
            {
            }

            internal Opener(string name, OpenWithReason withReason, string plainName,
                            Func<int> plain)
            {
                this.name = name;
                this.withReason = withReason;
                this.plainName = plainName;
                this.plain = plain;
            }

            // The handle, or a negative result and the error that says so.
            internal int Open(out VelkarException failure)
            {
                if (withReason != null && !noReasons)
                {
                    var why = new NativeMethods.ProbeResult();
                    try
                    {
                        int code = withReason(ref why);
                        failure = code < 0 ? new VelkarException(code, name, new ProbeResult(why)) : null;
                        return code;
                    }
                    catch (EntryPointNotFoundException)
                    {
                        noReasons = true;
                    }
                }
                int handle = plain();
                failure = handle < 0 ? new VelkarException(handle, plainName) : null;
                return handle;
            }
        }

        // The C functions take a zero-terminated name: one with a zero in it
        // would open a different device than the one named.
        internal static string DeviceName(string device)
        {
            if (device == null) throw new ArgumentNullException("device");
            if (device.IndexOf('\0') >= 0)
                throw new ArgumentException("device name must not contain a zero character",
                                            "device");
            return device;
        }

        // Called with sync held.
        private int Live()
        {
            if (closed) throw new ObjectDisposedException("Velkar.Reader", "the reader is closed");
            // Gone and not reopened: the open that failed says why.
            if (handle < 0) throw lost.Again();
            return handle;
        }

        private static void Check(int code, string function)
        {
            if (code != ResultCodes.Ok) throw new VelkarException(code, function);
        }

        private static void Width(byte[] data, int size, string name)
        {
            if (data == null) throw new ArgumentNullException(name);
            if (data.Length != size)
                throw new ArgumentException(name + " must be " + size + " bytes, not " + data.Length,
                                            name);
        }

        // The library reads exactly `chars` characters of hex text, so the
        // width is checked here; which characters they are is the library's
        // business, as long as each is one byte.
        private static byte[] Hex(string text, int chars, string name)
        {
            if (text == null) throw new ArgumentNullException(name);
            if (text.Length != chars)
                throw new ArgumentException(name + " must be " + chars + " hex characters, not " +
                                            text.Length, name);
            var raw = new byte[chars];
            for (int i = 0; i < chars; i++)
            {
                if (text[i] > 0x7F) throw new ArgumentException(name + " must be ASCII hex text", name);
                raw[i] = (byte)text[i];
            }
            return raw;
        }
    }
}
