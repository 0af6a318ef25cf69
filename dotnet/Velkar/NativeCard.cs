// The P/Invoke declarations of the card library: images, access conditions,
// key files, dump and restore.
using System;
using System.Runtime.InteropServices;

namespace Velkar
{
    internal static partial class NativeMethods
    {
        // --- card images ---

        // An image the library made; freed by rf_image_free once the last
        // reference to it goes.
        internal sealed class ImageHandle : SafeHandle
        {
            internal ImageHandle()
                : base(IntPtr.Zero, true)
            {
            }

            public override bool IsInvalid
            {
                get { return handle == IntPtr.Zero; }
            }

            protected override bool ReleaseHandle()
            {
                NativeMethods.rf_image_free(handle);
                return true;
            }
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Key
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] key;
            public int sector;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct DumpSector
        {
            public int sector;
            public int first_block;
            public int blocks;
            public int opened_type;
            public int opened_key;
            public int key_a;
            public int key_b;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)] public int[] unread;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16 * TextSize)] public byte[] why;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct RestoreEvent
        {
            public int kind;
            public int block;
            public int sector;
            public int key_type;
            public int code;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = TextSize)] public byte[] text;
        }

        // rf_note_hook, rf_dump_hook and rf_restore_hook, in the library's convention.
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        internal delegate void NoteHook(IntPtr context, IntPtr text);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        internal delegate int DumpHook(IntPtr context, IntPtr sector, IntPtr image);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        internal delegate int RestoreHook(IntPtr context, IntPtr restoreEvent);

        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern ImageHandle rf_image_new(int size_kib);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern void rf_image_free(IntPtr image);
        // File names go out as device names do: the platform's narrow string,
        // with no best-fit look-alike naming another file.
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_image_load([MarshalAs(UnmanagedType.LPStr)] string path,
                                                 [MarshalAs(UnmanagedType.LPStr)] string format,
                                                 out ImageHandle image, [Out] byte[] message);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_image_decode([In] byte[] bytes, int length,
                                                   [MarshalAs(UnmanagedType.LPStr)] string format,
                                                   [MarshalAs(UnmanagedType.LPStr)] string name,
                                                   out ImageHandle image, [Out] byte[] message);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_image_save(ImageHandle image,
                                                 [MarshalAs(UnmanagedType.LPStr)] string path,
                                                 [MarshalAs(UnmanagedType.LPStr)] string format,
                                                 int fill, int flags, [Out] byte[] message);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_image_encode(ImageHandle image,
                                                   [MarshalAs(UnmanagedType.LPStr)] string format,
                                                   int fill, [Out] byte[] buffer, int capacity,
                                                   [Out] byte[] message);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_image_geometry(ImageHandle image, out int blocks,
                                                     out int sectors);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_image_block(ImageHandle image, int block, [Out] byte[] data);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_image_set_block(ImageHandle image, int block,
                                                      [In] byte[] data);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_image_key(ImageHandle image, int sector, int key_type,
                                                [Out] byte[] key);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_image_set_key(ImageHandle image, int sector, int key_type,
                                                    [In] byte[] key);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_image_complete(ImageHandle image);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_image_gap(ImageHandle image, int index, [Out] byte[] text);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_image_card(ImageHandle image, out uint serial,
                                                 out ushort answer_word, out byte answer_byte);
        // A static text of the library: never freed here.
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern IntPtr rf_image_format(ImageHandle image);

        // --- access conditions ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_access_decode([In] byte[] access, [Out] int[] bits);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_access_encode([In] int[] bits, [Out] byte[] access);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_access_words(int bits, int trailer, [Out] byte[] text);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_access_parse([MarshalAs(UnmanagedType.LPStr)] string words,
                                                   int trailer, [Out] int[] bits,
                                                   [Out] byte[] message);

        // --- key files ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_keys_parse([In] byte[] bytes, int length,
                                                 [MarshalAs(UnmanagedType.LPStr)] string name,
                                                 [In, Out] Key[] keys, int capacity, NoteHook note,
                                                 IntPtr context, [Out] byte[] message);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int rf_keys_load([MarshalAs(UnmanagedType.LPStr)] string path,
                                                [In, Out] Key[] keys, int capacity, NoteHook note,
                                                IntPtr context, [Out] byte[] message);

        // --- dump and restore ---
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_card_dump(int handle, int size_kib, [In] Key[] keys,
                                                int key_count, int retries, DumpHook hook,
                                                IntPtr context, out ImageHandle image,
                                                [Out] byte[] message);
        [DllImport(Lib, CallingConvention = CallingConvention.Winapi)]
        internal static extern int rf_card_restore(int handle, ImageHandle image, [In] Key[] keys,
                                                   int key_count, int retries, int flags,
                                                   RestoreHook hook, IntPtr context,
                                                   [Out] byte[] message);
    }
}
