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
// handler. Reader.WaitForCard, WaitForRemoval and Events give the card
// events, each CardEvent with its time, as the velkar tool's watch does. Messages name and word result codes as the library does
// (rf_result_name, rf_result_text).
//
// The library is loaded by the name "velkar": libvelkar.so on Linux,
// velkar.dll on Windows. Only the API surface of .NET Standard 2.0 is used,
// so this file builds with Mono's mcs as well as with the .NET SDK.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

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

    /// <summary>The kinds of card event.</summary>
    public enum CardEventKind
    {
        /// <summary>A card came into the field (or was there when the
        /// iteration started).</summary>
        CardIn,
        /// <summary>The card left the field.</summary>
        CardOut,
        /// <summary>The reader stopped answering; Error says how.</summary>
        ReaderGone,
        /// <summary>The device opened again and the reader answers.</summary>
        ReaderBack,
    }

    /// <summary>One card event from Reader.Events: what the velkar tool's
    /// watch prints.</summary>
    public sealed class CardEvent
    {
        internal CardEvent(CardEventKind kind, uint? serial, long monotonicNanoseconds,
                           DateTime wallTime, VelkarException error)
        {
            Kind = kind;
            Serial = serial;
            MonotonicNanoseconds = monotonicNanoseconds;
            WallTime = wallTime;
            Error = error;
        }

        public CardEventKind Kind { get; private set; }

        /// <summary>The card's serial number for CardIn and CardOut, else null.</summary>
        public uint? Serial { get; private set; }

        /// <summary>When the event was seen, on the Stopwatch clock in
        /// nanoseconds: it only goes forward, and its zero is arbitrary.</summary>
        public long MonotonicNanoseconds { get; private set; }

        /// <summary>MonotonicNanoseconds as a TimeSpan (to its 100 ns ticks).</summary>
        public TimeSpan Monotonic
        {
            get { return TimeSpan.FromTicks(MonotonicNanoseconds / 100); }
        }

        /// <summary>The same moment on the wall clock, in UTC (DateTimeKind.Utc).</summary>
        public DateTime WallTime { get; private set; }

        /// <summary>WallTime as the velkar tool's watch prints it, ISO 8601 in
        /// UTC with milliseconds: "2026-12-25T13:04:05.123Z".</summary>
        public string IsoTime
        {
            get { return WallTime.ToString(IsoFormat, CultureInfo.InvariantCulture); }
        }

        /// <summary>For ReaderGone, the result of rf_card that showed the reader
        /// gone (Code tells how); else null.</summary>
        public VelkarException Error { get; private set; }

        public override string ToString()
        {
            return IsoTime + " " + Kind + (Serial.HasValue ? " " + Serial.Value.ToString("X8") : "") +
                   (Error != null ? " " + Error.Message : "");
        }

        // Every separator quoted, so no culture or calendar can change them.
        internal const string IsoFormat = "yyyy'-'MM'-'dd'T'HH':'mm':'ss'.'fff'Z'";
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
        // Set once by Close; handle is also -1 between a reader that went
        // away and a reopen that succeeded, which is not closed.
        private volatile bool closed;
        // Set by Close so that a wait between polls ends at once.
        private readonly ManualResetEventSlim closing = new ManualResetEventSlim(false);
        // How the device was opened, to open it again the same way; the
        // result of the last open that failed, which is why there is no handle.
        private readonly Func<int> opener;
        private readonly string openerName;
        private int lostCode = ResultCodes.OpenError;

        private Reader(int handle, Func<int> opener, string openerName)
        {
            this.handle = handle;
            this.opener = opener;
            this.openerName = openerName;
        }

        ~Reader()
        {
            Close();
        }

        /// <summary>rf_init_device: open the device (e.g. "/dev/ttyUSB0",
        /// "COM3"), find the reader and switch it to baud (9600 or 19200).</summary>
        public static Reader Init(string device, int baud)
        {
            string name = DeviceName(device);
            return Started(() => NativeMethods.rf_init_device(name, baud), "rf_init_device");
        }

        /// <summary>rf_init: as Init(device, baud) with a port index (0 is
        /// /dev/ttyS0 or COM1).</summary>
        public static Reader Init(int port, int baud)
        {
            return Started(() => NativeMethods.rf_init(port, baud), "rf_init");
        }

        /// <summary>rf_open_device: open the device at line rate baud without
        /// talking to the reader (so baud must be the rate it listens at).</summary>
        public static Reader Open(string device, int baud)
        {
            string name = DeviceName(device);
            return Started(() => NativeMethods.rf_open_device(name, baud), "rf_open_device");
        }

        /// <summary>rf_open: as Open(device, baud) with a port index.</summary>
        public static Reader Open(int port, int baud)
        {
            return Started(() => NativeMethods.rf_open(port, baud), "rf_open");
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
            int code = TryReopen();
            if (code < 0) throw new VelkarException(code, openerName);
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
                int code = opener();
                if (code >= 0)
                    handle = code;
                else
                    lostCode = code;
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

        // --- card events ---

        // How card events are polled, as the velkar tool polls them: one
        // rf_card a poll interval; a card is out after this many refusals in
        // a row (one refusal may be a damaged answer, not an empty field); a
        // reader that is gone is looked for again after FirstRetry, doubling
        // up to LongestRetry, so an unplugged adapter costs little while it
        // is away.
        public static readonly TimeSpan PollInterval = TimeSpan.FromMilliseconds(100);
        public const int MissesForRemoval = 2;
        public static readonly TimeSpan FirstRetry = TimeSpan.FromMilliseconds(250);
        public static readonly TimeSpan LongestRetry = TimeSpan.FromSeconds(4);

        /// <summary>Wait for a card: its serial number once rf_card (request
        /// mode all) takes one up, or null when none came within timeout (null
        /// or Timeout.InfiniteTimeSpan: wait as long as it takes;
        /// TimeSpan.Zero: look once). A card already in the field is returned
        /// at once. Polls every PollInterval, as the velkar tool's card --wait
        /// does; a refusal means no card yet. A reader that is gone (any
        /// result other than RF_OK or a refusal) throws that result's
        /// VelkarException, e.g. RF_NO_RESPONSE. Each poll takes the card up
        /// anew, so an authentication in force is lost.</summary>
        public uint? WaitForCard(TimeSpan? timeout = null)
        {
            long? deadline = Deadline(timeout);
            while (true)
            {
                uint serial;
                int code = PollCard(out serial);
                if (code == ResultCodes.Ok) return serial;
                if (code != ResultCodes.Fail) throw new VelkarException(code, "rf_card");
                if (!Pause(PollInterval, deadline)) return null;
            }
        }

        /// <summary>Wait for the field to be empty: true once MissesForRemoval
        /// (2) polls in a row found no card (a single refusal may be a damaged
        /// answer while the card is still there), also when there was no card
        /// to begin with; false when the card was still there after timeout
        /// (null: wait as long as it takes). A refusal at the end is confirmed
        /// by one more poll, so false always means that the last poll found a
        /// card, and the wait may end up to PollInterval late. Polls and
        /// throws as WaitForCard does.</summary>
        public bool WaitForRemoval(TimeSpan? timeout = null)
        {
            long? deadline = Deadline(timeout);
            int misses = 0;
            while (true)
            {
                uint serial;
                int code = PollCard(out serial);
                if (code == ResultCodes.Ok)
                {
                    misses = 0;
                }
                else if (code == ResultCodes.Fail)
                {
                    if (++misses >= MissesForRemoval) return true;
                }
                else
                {
                    throw new VelkarException(code, "rf_card");
                }
                if (!Pause(PollInterval, misses > 0 ? null : deadline)) return false;
            }
        }

        /// <summary>The card events, each with its time, as the velkar tool's
        /// watch gives them:
        /// CardIn (with the serial): rf_card (request mode all) took a card up
        /// where there was none, also a card already in the field when the
        /// iteration starts;
        /// CardOut (with the serial): MissesForRemoval (2) polls in a row were
        /// refused, or another card answered (its CardIn follows);
        /// ReaderGone (with the Error): rf_card gave a result other than RF_OK
        /// or a refusal (no answer, the line hung up); whatever card was there
        /// is no longer known to be, so no CardOut is given for it, and it
        /// comes in again after ReaderBack;
        /// ReaderBack: the device was opened again as it was first opened (see
        /// Reopen) and the reader answers a poll. Tries come after FirstRetry
        /// (0.25 s), then twice as long each time, up to LongestRetry (4 s)
        /// between tries.
        /// Polls every PollInterval. The iteration ends when it has waited
        /// timeout for the next event (null: never; the time the caller spends
        /// between events does not count) and when the Reader is closed (also
        /// from another thread). Break off the loop to stop earlier. Each poll
        /// takes the card up anew, so an authentication in force is lost;
        /// other calls on the Reader between events take their turn as usual.
        /// Throws ObjectDisposedException at once for a closed Reader.</summary>
        public IEnumerable<CardEvent> Events(TimeSpan? timeout = null)
        {
            if (closed) throw new ObjectDisposedException("Velkar.Reader", "the reader is closed");
            Deadline(timeout);  // a bad timeout is refused here, not at the first event
            return Watching(Infinite(timeout) ? null : timeout);
        }

        private IEnumerable<CardEvent> Watching(TimeSpan? timeout)
        {
            uint? present = null;  // the serial of the card in the field
            int misses = 0;
            bool connected;
            lock (sync) connected = handle >= 0;
            bool reopened = false;  // opened again, but not yet answering
            TimeSpan retry = FirstRetry;
            // The quiet time runs while the iteration waits, not while the
            // caller handles an event: it starts when the caller asks again.
            long quietSince = Stopwatch.GetTimestamp();
            var seen = new List<CardEvent>();
            while (!closed)
            {
                long? until = Until(quietSince, timeout);
                int code = ResultCodes.Ok;
                uint serial = 0;
                bool stop = false, retryLater = false;
                try
                {
                    if (!connected)
                    {
                        if (!Pause(retry, until) || closed)
                        {
                            stop = true;
                        }
                        else if (TryReopen() < 0)
                        {
                            retry = Longer(retry);
                            retryLater = true;
                        }
                        else
                        {
                            connected = reopened = true;
                        }
                    }
                    if (!stop && !retryLater) code = PollCard(out serial);
                }
                catch (ObjectDisposedException)
                {
                    if (!closed) throw;
                    stop = true;  // closed by another thread meanwhile
                }
                if (stop) yield break;
                if (retryLater) continue;

                long now = Stopwatch.GetTimestamp();
                DateTime wall = DateTime.UtcNow;
                long ns = Nanoseconds(now);
                seen.Clear();
                if (code != ResultCodes.Ok && code != ResultCodes.Fail)
                {
                    connected = false;
                    if (reopened)  // opened, but still no reader: not back yet
                    {
                        retry = Longer(retry);
                        continue;
                    }
                    present = null;
                    misses = 0;
                    seen.Add(new CardEvent(CardEventKind.ReaderGone, null, ns, wall,
                                           new VelkarException(code, "rf_card")));
                }
                else
                {
                    if (reopened)
                    {
                        reopened = false;
                        retry = FirstRetry;
                        seen.Add(new CardEvent(CardEventKind.ReaderBack, null, ns, wall, null));
                    }
                    if (code == ResultCodes.Ok)
                    {
                        misses = 0;
                        if (present.HasValue && present.Value != serial)
                        {
                            seen.Add(new CardEvent(CardEventKind.CardOut, present, ns, wall, null));
                            present = null;
                        }
                        if (!present.HasValue)
                        {
                            present = serial;
                            seen.Add(new CardEvent(CardEventKind.CardIn, serial, ns, wall, null));
                        }
                    }
                    else if (present.HasValue && ++misses >= MissesForRemoval)
                    {
                        seen.Add(new CardEvent(CardEventKind.CardOut, present, ns, wall, null));
                        present = null;
                        misses = 0;
                    }
                }
                foreach (CardEvent e in seen.ToArray()) yield return e;
                if (seen.Count > 0)
                {
                    quietSince = Stopwatch.GetTimestamp();
                    until = Until(quietSince, timeout);
                }
                if (connected && !Pause(PollInterval, until)) yield break;
            }
        }

        // One rf_card with request mode all: its result, and the serial.
        private int PollCard(out uint serial)
        {
            lock (sync) return NativeMethods.rf_card(Live(), RequestAll, out serial);
        }

        private static bool Infinite(TimeSpan? timeout)
        {
            return !timeout.HasValue || timeout.Value == Timeout.InfiniteTimeSpan;
        }

        // The Stopwatch reading at which a wait of timeout ends, or null for
        // no end.
        private static long? Deadline(TimeSpan? timeout)
        {
            if (Infinite(timeout)) return null;
            if (timeout.Value < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException(
                    "timeout", timeout.Value,
                    "timeout must be zero or more, or null to wait as long as it takes");
            return Until(Stopwatch.GetTimestamp(), timeout);
        }

        private static long? Until(long from, TimeSpan? timeout)
        {
            if (!timeout.HasValue) return null;
            double ticks = timeout.Value.TotalSeconds * Stopwatch.Frequency;
            return ticks >= long.MaxValue - from ? (long?)null : from + (long)ticks;
        }

        private static long Nanoseconds(long timestamp)
        {
            long f = Stopwatch.Frequency;
            return timestamp / f * 1000000000L + timestamp % f * 1000000000L / f;
        }

        private static TimeSpan Longer(TimeSpan retry)
        {
            TimeSpan twice = TimeSpan.FromTicks(retry.Ticks * 2);
            return twice < LongestRetry ? twice : LongestRetry;
        }

        // Waits `length`, or until deadline (a Stopwatch reading, or null) if
        // that comes first, or until the Reader is closed. False when the
        // deadline had already passed, so the caller should stop.
        private bool Pause(TimeSpan length, long? deadline)
        {
            if (deadline.HasValue)
            {
                long left = deadline.Value - Stopwatch.GetTimestamp();
                if (left <= 0) return false;
                var rest = TimeSpan.FromSeconds((double)left / Stopwatch.Frequency);
                if (rest < length) length = rest;
            }
            closing.Wait(length);
            return true;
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

        private static Reader Started(Func<int> open, string function)
        {
            int handle = open();
            if (handle < 0) throw new VelkarException(handle, function);
            return new Reader(handle, open, function);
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
            if (handle < 0) throw new VelkarException(lostCode, openerName);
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
