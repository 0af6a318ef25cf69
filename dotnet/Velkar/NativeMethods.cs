// The P/Invoke declarations of the library's exports and the structures
// they fill.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Velkar
{
    // The library's functions, one declaration each, named as exported.
    //
    // CallingConvention.Winapi is stdcall on 32-bit Windows, where every
    // velkar function is __stdcall (VELKAR_CALL in velkar.h), and the
    // platform's default C convention everywhere else (64-bit Windows,
    // Linux), which is what the library uses there: one declaration fits
    // every platform.
    internal static partial class NativeMethods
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
        // As the two above, filling why with the reason of a failure.
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_open_device_ex(
            [MarshalAs(UnmanagedType.LPStr)] string device, int baud, ref ProbeResult why);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_init_device_ex(
            [MarshalAs(UnmanagedType.LPStr)] string device, int baud, ref ProbeResult why);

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
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern IntPtr rf_probe_text(int outcome);
    }
}
