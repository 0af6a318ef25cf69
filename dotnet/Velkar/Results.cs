// The library's result codes, the exception a failed call throws, and the
// outputs of the calls that give more than one value.
using System;
using System.Runtime.InteropServices;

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
        // The card library's.
        public const int ImageBad = -140;
        public const int ImageFile = -141;
        public const int ImageGaps = -142;
        public const int CardStopped = -143;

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
    /// of the code, for example "rf_read returned RF_READ_ERROR (-128): ...";
    /// an open that failed adds what it met ("...: /dev/ttyUSB0: no such
    /// device"), and a card image or key file function the library's own
    /// message in place of the text ("...: card.nfc line 12: ...").</summary>
    public class VelkarException : Exception
    {
        public VelkarException(int code, string function)
            : this(code, function, ResultCodes.Text(code), null, "")
        {
        }

        // A failed open, with the reason the open function gave.
        internal VelkarException(int code, string function, ProbeResult probe)
            : this(code, function, ResultCodes.Text(code) + ": " + probe, probe, probe.Detail)
        {
        }

        // A card function's failure, with the library's message when it gave one.
        internal VelkarException(int code, string function, string message)
            : this(code, function, string.IsNullOrEmpty(message) ? ResultCodes.Text(code) : message,
                   null, message ?? "")
        {
        }

        private VelkarException(int code, string function, string words, ProbeResult probe,
                                string detail)
            : base(function + " returned " + ResultCodes.Name(code) + " (" + code + "): " + words)
        {
            Code = code;
            Function = function;
            Probe = probe;
            Detail = detail;
        }

        // The same failed open thrown again, from where it is met now.
        internal VelkarException Again()
        {
            return Probe != null ? new VelkarException(Code, Function, Probe)
                                 : new VelkarException(Code, Function);
        }

        /// <summary>The result code, one of <see cref="ResultCodes"/>.</summary>
        public int Code { get; private set; }

        /// <summary>The library function that returned it, e.g. "rf_read".</summary>
        public string Function { get; private set; }

        public string ResultName { get { return ResultCodes.Name(Code); } }

        /// <summary>For a failed Reader.Open or Reader.Init of a device named
        /// by a string: why it failed, as the open met it (Outcome, Reason,
        /// Detail); null for other failures.</summary>
        public ProbeResult Probe { get; private set; }

        /// <summary>The library's own words on the failure, when it gave
        /// any (the file and line of a card image that is malformed, the
        /// probe's detail of an open), else "".</summary>
        public string Detail { get; private set; }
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
}
