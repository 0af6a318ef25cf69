// Velkar: the velkar card reader library from .NET.
//
//     using (var reader = Velkar.Reader.Init("/dev/ttyUSB0", 19200))   // rf_init_device
//     {
//         uint serial = reader.Card();
//         reader.LoadKey(Velkar.Reader.KeyA, 1, new byte[] { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
//         reader.Authentication(Velkar.Reader.KeyA, 1);
//         byte[] data = reader.Read(4);                                   // 16 bytes
//     }                                                                   // rf_exit
//
// Every library function rf_NAME is the Reader method Name (rf_HL_read is
// HLRead, GetSN is GetSN, rf_beep1 is Beep1); rf_init, rf_open,
// rf_init_device and rf_open_device are Reader.Init and Reader.Open, rf_exit
// is Dispose, and rf_lib_ver and rf_CalPWD, which need no reader, are the
// static methods Reader.LibVer and Reader.CalPWD. A call that does not
// return RF_OK throws VelkarException with the result code. Arrays and hex
// text are checked for their exact width before the call (ArgumentException),
// because the library reads and writes fixed widths whatever it is given.
//
// Ports.List, Ports.Probe and Ports.FindReaders list the serial ports and
// find the reader on them; Reader.Open and Reader.Init also take
// "usb:VID:PID[:SERIAL]" and "auto"; FrameTrace.Set hands every frame to a
// handler. Messages name and word result codes as the library does
// (rf_result_name, rf_result_text).
//
// The library is loaded by the name "velkar": libvelkar.so on Linux,
// velkar.dll on Windows. Only the API surface of .NET Standard 2.0 is used,
// so this file builds with Mono's mcs as well as with the .NET SDK.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Velkar
{
    /// <summary>The library's result codes.</summary>
    public static class ResultCodes
    {
        public const int Ok = 0;
        public const int Fail = 1;
        public const int WriteError = 2;
        public const int ReadError = -128;
        public const int OpenError = -130;
        public const int NoResponse = -132;
        public const int ParamError = -135;

        /// <summary>rf_result_name: "RF_NO_RESPONSE" for -132, and so on;
        /// "RF_UNKNOWN" for a code the library does not define.</summary>
        public static string Name(int code)
        {
            return Marshal.PtrToStringAnsi(NativeMethods.rf_result_name(code));
        }

        /// <summary>rf_result_text: one line on the code, as "no response from
        /// the reader".</summary>
        public static string Text(int code)
        {
            return Marshal.PtrToStringAnsi(NativeMethods.rf_result_text(code));
        }
    }

    /// <summary>A library call that did not return RF_OK. The message reads
    /// "FUNCTION returned NAME (CODE): TEXT" with the library's name and text
    /// of the code, for example "rf_read returned RF_READ_ERROR (-128): ...".</summary>
    public class VelkarException : Exception
    {
        public VelkarException(int code, string function)
            : base(function + " returned " + ResultCodes.Name(code) + " (" + code + "): " +
                   ResultCodes.Text(code))
        {
            Code = code;
            Function = function;
        }

        /// <summary>The result code, one of <see cref="ResultCodes"/>.</summary>
        public int Code { get; private set; }

        /// <summary>The library function that returned it, e.g. "rf_read".</summary>
        public string Function { get; private set; }

        public string ResultName { get { return ResultCodes.Name(Code); } }
    }

    /// <summary>rf_HL_read's outputs.</summary>
    public sealed class HLReadResult
    {
        internal HLReadResult(byte[] data, uint serial) { Data = data; Serial = serial; }
        public byte[] Data { get; private set; }
        public uint Serial { get; private set; }
    }

    /// <summary>rf_HL_readhex's outputs: the block as 32 upper-case hex characters.</summary>
    public sealed class HLReadHexResult
    {
        internal HLReadHexResult(string text, uint serial) { Text = text; Serial = serial; }
        public string Text { get; private set; }
        public uint Serial { get; private set; }
    }

    /// <summary>rf_HL_increment's and rf_HL_decrement's outputs, as the reader
    /// reports them.</summary>
    public sealed class HLValueResult
    {
        internal HLValueResult(uint serial, int value) { Serial = serial; Value = value; }
        public uint Serial { get; private set; }
        public int Value { get; private set; }
    }

    /// <summary>The kinds of port (rf_port_info.kind).</summary>
    public enum PortKind
    {
        Unknown = 0,
        Usb = 1,
        Pci = 2,
        Builtin = 3,
        Bluetooth = 4,
        Virtual = 5,
    }

    /// <summary>One serial port, as rf_list_ports describes it. Texts are ""
    /// where the system does not say; Vid and Pid are null for a port that is
    /// not a USB one.</summary>
    public sealed class PortInfo
    {
        internal PortInfo(NativeMethods.PortInfo p)
        {
            Device = NativeMethods.Text(p.device);
            StablePath = NativeMethods.Text(p.stable_path);
            Kind = (PortKind)p.kind;
            Vid = p.vid >= 0 ? (int?)p.vid : null;
            Pid = p.pid >= 0 ? (int?)p.pid : null;
            SerialNumber = NativeMethods.Text(p.serial_number);
            Manufacturer = NativeMethods.Text(p.manufacturer);
            Product = NativeMethods.Text(p.product);
            Interface = NativeMethods.Text(p.interface_name);
            Location = NativeMethods.Text(p.location);
            Description = NativeMethods.Text(p.description);
            HardwareId = NativeMethods.Text(p.hardware_id);
        }

        /// <summary>The name Reader.Open takes: "/dev/ttyUSB0", "COM3".</summary>
        public string Device { get; private set; }
        /// <summary>A name that survives replugging (/dev/serial/by-id/...), or "".</summary>
        public string StablePath { get; private set; }
        public PortKind Kind { get; private set; }
        public int? Vid { get; private set; }
        public int? Pid { get; private set; }
        public string SerialNumber { get; private set; }
        public string Manufacturer { get; private set; }
        public string Product { get; private set; }
        public string Interface { get; private set; }
        /// <summary>The USB bus location, "1-1.2:1.0".</summary>
        public string Location { get; private set; }
        /// <summary>One line for a person.</summary>
        public string Description { get; private set; }
        /// <summary>"USB VID:PID=0403:6001 SER=A1 LOCATION=1-1.2:1.0".</summary>
        public string HardwareId { get; private set; }

        public override string ToString()
        {
            return Device + ": " + (HardwareId.Length > 0 ? HardwareId : Description);
        }
    }

    /// <summary>The outcomes of a probe (RF_PROBE_*).</summary>
    public enum ProbeOutcome
    {
        Reader = 0,
        NoDevice = 1,
        Permission = 2,
        Busy = 3,
        NotSerial = 4,
        NoReader = 5,
        BadName = 6,
        NotOpened = 7,
    }

    /// <summary>What a probe of one device found.</summary>
    public sealed class ProbeResult
    {
        internal ProbeResult(NativeMethods.ProbeResult r)
        {
            Device = NativeMethods.Text(r.device);
            Outcome = (ProbeOutcome)r.outcome;
            Baud = r.baud;
            Detail = NativeMethods.Text(r.detail);
        }

        /// <summary>The device probed, as given or listed.</summary>
        public string Device { get; private set; }
        public ProbeOutcome Outcome { get; private set; }
        /// <summary>9600 or 19200 when a reader answered, else 0.</summary>
        public int Baud { get; private set; }
        /// <summary>More words on the outcome (the group that may open the
        /// device, the process that holds it), or "".</summary>
        public string Detail { get; private set; }
        public bool Found { get { return Outcome == ProbeOutcome.Reader; } }
    }

    /// <summary>The serial ports of the system and the readers on them.</summary>
    public static class Ports
    {
        /// <summary>rf_list_ports: the serial ports the system has, sorted by
        /// device name. Opens no port and sends nothing.</summary>
        public static PortInfo[] List()
        {
            var table = new NativeMethods.PortInfo[0];
            int found = NativeMethods.rf_list_ports(null, 0);
            // A port may come between the count and the listing: list again then.
            while (found > table.Length)
            {
                table = new NativeMethods.PortInfo[found];
                found = NativeMethods.rf_list_ports(table, table.Length);
            }
            if (found < 0) throw new VelkarException(found, "rf_list_ports");
            var ports = new PortInfo[found];
            for (int i = 0; i < found; i++) ports[i] = new PortInfo(table[i]);
            return ports;
        }

        /// <summary>rf_probe_device: open device (any name Reader.Open takes but
        /// "auto"), look for a reader at 9600, then 19200 baud, and close it
        /// again. Sends bytes to the device; up to about 2.5 s when no reader
        /// answers.</summary>
        public static ProbeResult Probe(string device)
        {
            var result = new NativeMethods.ProbeResult();
            int code = NativeMethods.rf_probe_device(Reader.DeviceName(device), ref result);
            if (code < 0) throw new VelkarException(code, "rf_probe_device");
            return new ProbeResult(result);
        }

        /// <summary>rf_find_readers: probe every listed port and then the extra
        /// devices, all at once; a device named twice is probed once. Sends
        /// bytes to every port it opens: run it only when asked to.</summary>
        public static ProbeResult[] FindReaders(params string[] extra)
        {
            extra = extra ?? new string[0];
            foreach (string device in extra) Reader.DeviceName(device);
            // Room for the ports listed now and some that may come meanwhile,
            // as a second search would send bytes to every port again.
            int listed = Math.Max(NativeMethods.rf_list_ports(null, 0), 0);
            var results = new NativeMethods.ProbeResult[listed + extra.Length + 16];
            int probed;
            while (true)
            {
                probed = NativeMethods.rf_find_readers(extra, extra.Length, results, results.Length);
                if (probed < 0) throw new VelkarException(probed, "rf_find_readers");
                if (probed <= results.Length) break;
                results = new NativeMethods.ProbeResult[probed];
            }
            var outs = new ProbeResult[probed];
            for (int i = 0; i < probed; i++) outs[i] = new ProbeResult(results[i]);
            return outs;
        }
    }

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

    // The library's functions, one declaration each, named as exported.
    //
    // CallingConvention.Winapi is stdcall on 32-bit Windows, where every
    // velkar function is __stdcall (VELKAR_CALL in velkar.h), and the
    // platform's default C convention everywhere else (64-bit Windows,
    // Linux), which is what the library uses there: one declaration fits
    // every platform.
    internal static class NativeMethods
    {
        // The runtime makes libvelkar.so of it on Linux and velkar.dll on Windows.
        internal const string Lib = "velkar";

        // --- port and connection ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_init(int port, int baud);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_open(int port, int baud);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_exit(int handle);
        // The device name goes out as the platform's narrow string (UTF-8 on
        // Linux, the ANSI code page on Windows); a character the code page
        // lacks is an error rather than a best-fit look-alike, which would
        // name another device.
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_open_device([MarshalAs(UnmanagedType.LPStr)] string device,
                                                  int baud);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_init_device([MarshalAs(UnmanagedType.LPStr)] string device,
                                                  int baud);

        // --- reader device ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_config(int handle, byte config_mode, byte config_value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_get_status(int handle, [Out] byte[] reader_status);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_beep(int handle, ushort beep_value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_beep1(int handle, ushort beep_value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_dispmsg(int handle, byte message_length, [In] byte[] message);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int GetSN(int handle, out uint serial);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_lib_ver([Out] byte[] version);

        // --- card activation ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_card(int handle, byte mode, out uint serial);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_request(int handle, byte mode, out ushort answer_word);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_anticoll(int handle, byte reserved, out uint serial);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_select(int handle, uint serial, out byte answer_byte);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_halt(int handle);

        // --- keys and authentication ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_load_key(int handle, byte mode, byte sector, [In] byte[] key);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_load_key_hex(int handle, byte mode, byte sector,
                                                   [In] byte[] key_text);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_authentication(int handle, byte mode, byte sector);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_authentication_2(int handle, byte first_byte,
                                                       byte second_byte, byte third_byte);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_changeb3(int handle, byte sector, [In] byte[] first_key,
                                               byte access_0, byte access_1, byte access_2,
                                               byte access_3, byte reserved,
                                               [In] byte[] second_key);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern void rf_CalPWD(int number, [Out] byte[] key);

        // --- blocks ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_read(int handle, byte block, [Out] byte[] data);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_read_hex(int handle, byte block, [Out] byte[] text);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_write(int handle, byte block, [In] byte[] data);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_write_hex(int handle, byte block, [In] byte[] text);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_check_write(int handle, uint serial, byte mode, byte block,
                                                  [In] byte[] data);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_check_writehex(int handle, uint serial, byte mode,
                                                     byte block, [In] byte[] text);

        // --- value blocks ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_initval(int handle, byte block, int value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_increment(int handle, byte block, int value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_decrement(int handle, byte block, int value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_readval(int handle, byte block, out int value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_restore(int handle, byte block);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_transfer(int handle, byte block);

        // --- combined operations naming the card by serial number ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_HL_authentication(int handle, byte mode, uint serial,
                                                        byte second_mode, byte sector);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_HL_read(int handle, byte mode, byte block, uint serial,
                                              [Out] byte[] data, out uint serial_out);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_HL_readhex(int handle, byte mode, byte block, uint serial,
                                                 [Out] byte[] text, out uint serial_out);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_HL_write(int handle, byte mode, byte block, uint serial,
                                               [In] byte[] data);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_HL_writehex(int handle, byte mode, byte block, uint serial,
                                                  [In] byte[] text);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_HL_initval(int handle, byte mode, byte block, uint serial,
                                                 ref int value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_HL_increment(int handle, byte mode, byte block, uint serial,
                                                   int value, out uint serial_out,
                                                   out int value_out);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_HL_decrement(int handle, byte mode, byte block, uint serial,
                                                   int value, out uint serial_out,
                                                   out int value_out);

        // --- 16-bit values and key change ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_initval_ml(int handle, ushort value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_readval_ml(int handle, out ushort value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_decrement_transfer(int handle, byte block, ushort value);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_change_ml(int handle, byte mode, uint serial,
                                                [In] byte[] first_key_text, byte first_byte,
                                                byte second_byte, [In] byte[] second_key_text,
                                                out uint serial_out);

        // --- finding the reader, the frame trace, result names ---
        internal const int TextSize = 256;

        [StructLayout(LayoutKind.Sequential)]
        internal struct PortInfo
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] device;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] stable_path;
            public int kind;
            public int vid;
            public int pid;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] serial_number;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] manufacturer;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] product;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] interface_name;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] location;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] description;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] hardware_id;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ProbeResult
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] device;
            public int outcome;
            public int baud;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] detail;
        }

        // rf_trace_hook, called in the library's convention as its functions are.
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        internal delegate void TraceHook(IntPtr context, int direction, int handle, IntPtr bytes,
                                         int length, ulong time_ns);

        // A text field: UTF-8 up to its terminator.
        internal static string Text(byte[] field)
        {
            if (field == null) return "";
            int length = Array.IndexOf(field, (byte)0);
            return Encoding.UTF8.GetString(field, 0, length < 0 ? field.Length : length);
        }

        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_list_ports([In, Out] PortInfo[] ports, int capacity);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_probe_device([MarshalAs(UnmanagedType.LPStr)] string device,
                                                   ref ProbeResult result);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_find_readers(
            [In, MarshalAs(UnmanagedType.LPArray, ArraySubType = UnmanagedType.LPStr)]
            string[] extra_devices,
            int extra_count, [In, Out] ProbeResult[] results, int capacity);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_set_trace(TraceHook hook, IntPtr context, int flags);
        // Static texts of the library: returned as pointers, never freed here.
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern IntPtr rf_result_name(int result);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern IntPtr rf_result_text(int result);
    }

    /// <summary>An open connection to a reader. Dispose (or a using block)
    /// calls rf_exit once; later calls throw ObjectDisposedException. Calls
    /// on one Reader from several threads take turns, because the library
    /// forbids overlapping calls on one handle; different Readers are
    /// independent.</summary>
    public sealed class Reader : IDisposable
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

        private Reader(int handle)
        {
            this.handle = handle;
        }

        ~Reader()
        {
            Close();
        }

        /// <summary>rf_init_device: open the device (e.g. "/dev/ttyUSB0",
        /// "COM3"), find the reader and switch it to baud (9600 or 19200).</summary>
        public static Reader Init(string device, int baud)
        {
            return Started(NativeMethods.rf_init_device(DeviceName(device), baud), "rf_init_device");
        }

        /// <summary>rf_init: as Init(device, baud) with a port index (0 is
        /// /dev/ttyS0 or COM1).</summary>
        public static Reader Init(int port, int baud)
        {
            return Started(NativeMethods.rf_init(port, baud), "rf_init");
        }

        /// <summary>rf_open_device: open the device at line rate baud without
        /// talking to the reader (so baud must be the rate it listens at).</summary>
        public static Reader Open(string device, int baud)
        {
            return Started(NativeMethods.rf_open_device(DeviceName(device), baud), "rf_open_device");
        }

        /// <summary>rf_open: as Open(device, baud) with a port index.</summary>
        public static Reader Open(int port, int baud)
        {
            return Started(NativeMethods.rf_open(port, baud), "rf_open");
        }

        /// <summary>The device handle; -1 once closed.</summary>
        public int Handle
        {
            get { lock (sync) return handle; }
        }

        public bool IsClosed
        {
            get { return Handle < 0; }
        }

        /// <summary>rf_exit, once. Closing again does nothing: the number could
        /// by then belong to another open file.</summary>
        public void Close()
        {
            lock (sync)
            {
                if (handle < 0) return;
                int closing = handle;
                handle = -1;
                NativeMethods.rf_exit(closing);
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

        // --- helpers ---

        private static Reader Started(int handle, string function)
        {
            if (handle < 0) throw new VelkarException(handle, function);
            return new Reader(handle);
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
            if (handle < 0) throw new ObjectDisposedException("Velkar.Reader", "the reader is closed");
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
