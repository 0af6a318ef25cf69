// The serial ports of the system and the readers found on them
// (rf_list_ports, rf_probe_device, rf_find_readers).
using System;
using System.Runtime.InteropServices;

namespace Velkar
{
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

        /// <summary>The outcome in the library's words (rf_probe_text): "no
        /// such device", "permission denied", "no reader answered at 9600 or
        /// 19200 baud", ...</summary>
        public string Reason
        {
            get { return Marshal.PtrToStringAnsi(NativeMethods.rf_probe_text((int)Outcome)); }
        }

        /// <summary>"DEVICE: REASON", then ": DETAIL" when there is a detail.</summary>
        public override string ToString()
        {
            string line = Device + ": " + Reason;
            return Detail.Length > 0 ? line + ": " + Detail : line;
        }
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
}
